# Recording a run for the run command: the screen of an X server (ffmpeg x11grab) and
# the sound of a PulseAudio monitor into one Matroska file while the program runs, then
# the MP4 cut to the time the window was shown, a contact sheet and a picture of the sound.
# shellcheck shell=bash

RECORD_PACKAGES=(ffmpeg x11-utils pulseaudio-utils python3)
RECORD_RATE=25
# A recording may cost this many thousandths of a core per second of video, for each
# core of the machine; above it the picture is made smaller. The encoder shares the
# machine with a program that draws with every core it gets: what it takes shows in the
# program's frame rate.
RECORD_BUDGET_PER_CORE=125

RECORD_DIR=""
RECORD_FFMPEG=""
RECORD_WATCHER=""
RECORD_SIZE=""
RECORD_SCREEN=""
RECORD_SOURCE=""

# Prints the screen size of DISPLAY as WIDTHxHEIGHT.
screen_size() {
  xdpyinfo 2>/dev/null | awk '/dimensions:/ { print $2; exit }'
}

# Prints the thousandths of a core that encoding one second of moving WxH picture costs
# here, measured on two seconds of a test pattern.
encoding_cost() {
  local size=$1 filters="format=bgr0"
  [ "$size" != "$RECORD_SCREEN" ] && filters+=",scale=${size%x*}:${size#*x}:flags=fast_bilinear"
  ffmpeg -nostdin -hide_banner -benchmark -f lavfi -i "testsrc2=size=$RECORD_SCREEN:rate=$RECORD_RATE" \
    -t 2 -vf "$filters" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -f null - 2>&1 |
    awk '/bench: utime/ { gsub(/[a-z=s]/, " "); print int(($2 + $3) * 1000 / 2); exit }'
}

# Sets RECORD_SCREEN to SCREEN (WIDTHxHEIGHT) and RECORD_SIZE to the size to record at:
# the screen's when this machine encodes it within the budget, else the largest smaller
# size of the same shape that fits, else the smallest one tried.
choose_record_size() {
  RECORD_SCREEN=$1
  local width=${RECORD_SCREEN%x*} height=${RECORD_SCREEN#*x} divisor size cost budget
  budget=$((RECORD_BUDGET_PER_CORE * $(nproc)))
  for divisor in 1 1.5 2 3; do
    size=$(awk -v w="$width" -v h="$height" -v d="$divisor" \
      'BEGIN { printf "%dx%d", int(w / d / 2) * 2, int(h / d / 2) * 2 }')
    cost=$(encoding_cost "$size")
    RECORD_SIZE=$size
    [ -n "$cost" ] && [ "$cost" -le "$budget" ] && break
    say "recording: encoding $size would cost ${cost:-?}/1000 of a core per second here, more than the $budget/1000 it may take"
  done
  if [ "$RECORD_SIZE" = "$RECORD_SCREEN" ]; then
    say "recording the screen at its size $RECORD_SCREEN, $RECORD_RATE frames per second"
  else
    say "recording at $RECORD_SIZE instead of the screen's $RECORD_SCREEN: this machine cannot encode the full size fast enough"
  fi
}

# Prints the monitor source of the default sink of the reachable PulseAudio server.
default_monitor() {
  local sink
  sink=$(pactl get-default-sink 2>/dev/null) || sink=$(pactl info 2>/dev/null | sed -n 's/^Default Sink: //p')
  [ -n "$sink" ] && pactl list short sources 2>/dev/null | cut -f2 | grep -qx "$sink.monitor" && echo "$sink.monitor"
}

# Writes the wall-clock time at which the window manager first takes a new window.
watch_for_window() {
  local out=$1
  (
    exec 3< <(exec xprop -root -spy _NET_CLIENT_LIST 2>/dev/null)
    spy=$!
    trap 'kill "$spy" 2>/dev/null' EXIT
    trap 'exit 0' TERM
    read -r -u 3 _ || exit 0
    read -r -u 3 _ && date +%s.%N >"$out"
  ) &
  RECORD_WATCHER=$!
}

# Starts recording DISPLAY (and SOURCE, a PulseAudio source, unless empty) into DIR, at
# the size choose_record_size chose.
start_recording() {
  RECORD_DIR=$1 RECORD_SOURCE=$2
  local args=(-nostdin -hide_banner -y
    -thread_queue_size 1024 -f x11grab -draw_mouse 0 -framerate "$RECORD_RATE"
    -video_size "$RECORD_SCREEN" -i "$DISPLAY")
  [ -n "$RECORD_SOURCE" ] &&
    args+=(-thread_queue_size 8192 -f pulse -sample_rate 44100 -channels 2 -i "$RECORD_SOURCE")
  # Both inputs stamp their packets with the wall clock; keeping those stamps keeps the
  # sound in step with the picture and lets the cut use the times taken here.
  args+=(-copyts)
  [ "$RECORD_SIZE" != "$RECORD_SCREEN" ] &&
    args+=(-vf "scale=${RECORD_SIZE%x*}:${RECORD_SIZE#*x}:flags=fast_bilinear")
  args+=(-c:v libx264 -preset ultrafast -crf 23 -g "$RECORD_RATE" -pix_fmt yuv420p)
  [ -n "$RECORD_SOURCE" ] && args+=(-c:a aac -b:a 192k)
  rm -f "$RECORD_DIR/.window-shown"
  ffmpeg "${args[@]}" "$RECORD_DIR/recording.mkv" >"$RECORD_DIR/ffmpeg.log" 2>&1 &
  RECORD_FFMPEG=$!
  STARTED_PIDS+=("$RECORD_FFMPEG")
  # Give both inputs time to open, so that the first frames of the show are caught.
  local _
  for _ in $(seq 50); do
    grep -q '^Output #0' "$RECORD_DIR/ffmpeg.log" 2>/dev/null && break
    kill -0 "$RECORD_FFMPEG" 2>/dev/null || break
    sleep 0.1
  done
  if ! kill -0 "$RECORD_FFMPEG" 2>/dev/null; then
    say "recording: ffmpeg did not start; see $RECORD_DIR/ffmpeg.log"
    tail -n 5 "$RECORD_DIR/ffmpeg.log" >&2
    RECORD_FFMPEG=""
    return 1
  fi
  watch_for_window "$RECORD_DIR/.window-shown"
}

# Ends the recording (ffmpeg closes its file on SIGINT) and the window watcher.
stop_recording() {
  local _
  if [ -n "$RECORD_WATCHER" ]; then
    kill "$RECORD_WATCHER" 2>/dev/null
    wait "$RECORD_WATCHER" 2>/dev/null
    RECORD_WATCHER=""
  fi
  [ -n "$RECORD_FFMPEG" ] || return 0
  kill -INT "$RECORD_FFMPEG" 2>/dev/null
  for _ in $(seq 150); do kill -0 "$RECORD_FFMPEG" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$RECORD_FFMPEG" 2>/dev/null
  wait "$RECORD_FFMPEG" 2>/dev/null
  RECORD_FFMPEG=""
}

# Prints the seconds from the wall-clock time FROM to the time TO, less EARLIER seconds
# (none when not given), with three decimals.
seconds_between() { awk -v a="$1" -v b="$2" -v e="${3:-0}" 'BEGIN { printf "%.3f", b - a - e }'; }

# Makes tolvane.mp4 from the recording, cut from the window's appearance to END (the
# wall-clock time the program ended), then the contact sheet and the sound picture.
finish_recording() {
  local end=$1 dir=$RECORD_DIR start shown from to cut=()
  local mkv="$dir/recording.mkv" mp4="$dir/tolvane.mp4"
  if [ ! -s "$mkv" ]; then
    say "recording: nothing was recorded; see $dir/ffmpeg.log"
    return 1
  fi
  start=$(ffprobe -v error -show_entries format=start_time -of csv=p=0 "$mkv")
  shown=$(cat "$dir/.window-shown" 2>/dev/null)
  rm -f "$dir/.window-shown"
  if [ -n "$shown" ] && [ -n "$start" ]; then
    # The song starts as the window is mapped, a moment before the window manager lists
    # the window: starting a little earlier keeps its first notes.
    from=$(seconds_between "$start" "$shown" 0.3)
    to=$(seconds_between "$start" "$end")
    from=$(awk -v f="$from" 'BEGIN { printf "%.3f", f < 0 ? 0 : f }')
    if awk -v f="$from" -v t="$to" 'BEGIN { exit !(t > f && t < 86400) }'; then
      cut=(-ss "$from" -to "$to")
    fi
  fi
  [ ${#cut[@]} -gt 0 ] || say "recording: the window's appearance was not seen; the video holds the whole recording"
  # Copying keeps the pictures as recorded; the MP4's edit list starts playback at the cut.
  if ! ffmpeg -nostdin -v error -y "${cut[@]}" -i "$mkv" -map 0 -c copy -movflags +faststart "$mp4"; then
    say "recording: making the MP4 failed; the raw recording stays in $mkv"
    return 1
  fi
  rm -f "$mkv"
  make_contact_sheet "$mp4" "$dir/contact-sheet.png"
  [ -n "$RECORD_SOURCE" ] && make_sound_picture "$mp4" "$dir/sound.png"
  describe_recording "$mp4"
}

# One PNG with the first frame of every five seconds, four to a row, each marked with
# its time.
make_contact_sheet() {
  local video=$1 png=$2 duration rows label=""
  local font=/usr/share/fonts/truetype/quicksand/Quicksand-Bold.ttf
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$video")
  rows=$(awk -v d="$duration" 'BEGIN { n = int(d / 5) + 1; r = int((n + 3) / 4); print (r < 1 ? 1 : r) }')
  [ -f "$font" ] && label=",drawtext=fontfile=$font:text='%{pts\\:hms}':x=8:y=8:fontsize=22:fontcolor=white:box=1:boxcolor=black@0.6:boxborderw=4"
  ffmpeg -nostdin -v error -y -i "$video" -an \
    -vf "select='isnan(prev_t)+gt(floor(t/5)\\,floor(prev_t/5))',scale=480:-2${label},tile=4x${rows}:padding=4:margin=4" \
    -frames:v 1 "$png" ||
    say "recording: the contact sheet could not be made"
}

# One PNG of the recorded sound: its waveform above its spectrogram.
make_sound_picture() {
  local video=$1 png=$2
  ffmpeg -nostdin -v error -y -i "$video" -filter_complex \
    "[0:a]aformat=channel_layouts=mono,asplit[w][s];[w]showwavespic=size=1920x240:colors=0xffa040:draw=full,format=rgb24[wave];[s]showspectrumpic=size=1920x480:legend=0:color=fiery:scale=log,format=rgb24[spec];[wave][spec]vstack" \
    -frames:v 1 "$png" ||
    say "recording: the sound picture could not be made"
}

# Tells what the MP4 holds and how well the encoder kept up.
describe_recording() {
  local video=$1 info stats frames dropped
  info=$(ffprobe -v error -show_entries stream=codec_type,width,height,duration -of csv=p=0 "$video" |
    awk -F, '$1 == "video" { v = sprintf("%.1f s of %sx%s video", $4, $2, $3) }
             $1 == "audio" { a = sprintf(", %.1f s of sound", $2) }
             END { print v a }')
  stats=$(tr '\r' '\n' <"$RECORD_DIR/ffmpeg.log" | grep '^frame=' | tail -n 1)
  frames=$(sed -n 's/^frame= *\([0-9]*\).*/\1/p' <<<"$stats")
  dropped=$(sed -n 's/.*drop= *\([0-9]*\).*/\1/p' <<<"$stats")
  if [ -n "$RECORD_SOURCE" ]; then
    say "recorded: $info from $RECORD_SOURCE"
  else
    say "recorded: $info, without sound"
  fi
  [ -n "$frames" ] && say "recording: $frames frames written, ${dropped:-0} captured late and dropped"
}
