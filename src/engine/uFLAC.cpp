/*
 * Converts between a WAV file in memory and its stored form, with libFLAC moving the stream
 * through callbacks. When encoding, the samples are located first, then fed to the encoder in
 * blocks, and its output is collected in a seekable buffer. When decoding, one TDecoding is shared
 * by all callbacks: it supplies the input, keeps the stream's properties and receives the samples.
 * Decoding runs in two steps, metadata first, so that format and sizes are checked before memory
 * for the file is taken. The decoder's callbacks report trouble through Problem, which becomes an
 * EFLACError once libFLAC has returned.
 */
#include "engine/uFLAC.hpp"

#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

// Two 8-byte numbers, the head size and the tail size, stand before everything else.
static constexpr std::uint64_t PrefixSize = 16;
static constexpr std::uint16_t WaveFormatPCM = 1;
// The highest compression level libFLAC has; the song is encoded once, at build time.
static constexpr unsigned EncoderLevel = 8;
// A FLAC frame gives at most 65535 samples of each channel and takes at least about a
// dozen bytes: a size beyond 32768 times the stream's is a lie, refused before memory
// is taken for it.
static constexpr std::uint64_t MaxExpansion = 32768;

// Where the samples of a WAV file lie, and what they are.
struct TWaveSamples {
  // Both are in bytes, At counted from the start of the file and not from the chunk's header.
  std::uint64_t At = 0;
  std::uint64_t Size = 0;
  unsigned Channels = 0;
  unsigned SampleRate = 0;
};

// The samples of `content` when it is a RIFF/WAVE file whose first "data" chunk holds
// whole frames of 16-bit PCM, mono or stereo, described by a "fmt " chunk before it.
static bool FindSamples(const std::string& content, TWaveSamples& samples) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
  std::uint64_t size = content.size();
  // The size field at offset 4 is not consulted; the bounds come from the content's real length.
  if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) return false;
  bool haveFormat = false;
  for (std::uint64_t at = 12; size - at >= 8;) {
    std::uint64_t chunkSize = GetU32(bytes + at + 4);
    const std::uint8_t* body = bytes + at + 8;
    if (chunkSize > size - at - 8) return false;
    if (std::memcmp(bytes + at, "fmt ", 4) == 0) {
      if (chunkSize < 16 || GetU16(body) != WaveFormatPCM) return false;
      samples.Channels = GetU16(body + 2);
      samples.SampleRate = GetU32(body + 4);
      unsigned blockAlign = GetU16(body + 12), bits = GetU16(body + 14);
      // A frame must be packed without padding: 2 bytes for mono, 4 for stereo. The sample rate is
      // checked here too, so that a rate FLAC cannot hold gives "not this kind of file" instead of
      // an encoder failure later.
      if (samples.Channels < 1 || samples.Channels > 2 || bits != 16 || blockAlign != 2 * samples.Channels ||
          !FLAC__format_sample_rate_is_valid(samples.SampleRate))
        return false;
      haveFormat = true;
    } else if (std::memcmp(bytes + at, "data", 4) == 0) {
      samples.At = at + 8;
      samples.Size = chunkSize;
      // haveFormat has to be tested first: without a "fmt " chunk Channels is still 0 and the
      // remainder would divide by zero. For stereo, 400 bytes pass (100 frames), while 402 leave a
      // remainder of 2 and are refused.
      return haveFormat && chunkSize % (2 * samples.Channels) == 0;
    }
    at += 8 + chunkSize + chunkSize % 2;
  }
  return false;
}

// ---------------------------------------------------------------------------------
// Encoding

struct TEncoderDeleter {
  void operator()(FLAC__StreamEncoder* encoder) const { FLAC__stream_encoder_delete(encoder); }
};

// The stream written so far; the encoder seeks back to complete its first block.
struct TStreamOutput {
  std::string Bytes;
  // Where the next write goes; it stays within 0 to Bytes.size(), as writes grow the string and
  // SeekStream refuses offsets beyond its end.
  std::uint64_t Position = 0;
};

static FLAC__StreamEncoderWriteStatus WriteStream(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                                  uint32_t, uint32_t, void* data) {
  auto* output = static_cast<TStreamOutput*>(data);
  // Grows only when the write passes the end. A rewrite after a seek back replaces as many bytes
  // as it brings, so nothing behind it moves or is cut off.
  if (output->Bytes.size() < output->Position + bytes) output->Bytes.resize(output->Position + bytes);
  output->Bytes.replace(output->Position, bytes, reinterpret_cast<const char*>(buffer), bytes);
  output->Position += bytes;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

static FLAC__StreamEncoderSeekStatus SeekStream(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
  auto* output = static_cast<TStreamOutput*>(data);
  if (offset > output->Bytes.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  output->Position = offset;
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

static FLAC__StreamEncoderTellStatus TellStream(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data) {
  *offset = static_cast<TStreamOutput*>(data)->Position;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

// The resolved state also looks into the verifying decoder, so a verification failure is named by
// its own cause.
static EFLACError EncoderError(const FLAC__StreamEncoder* encoder) {
  return EFLACError(std::string("libFLAC: ") + FLAC__stream_encoder_get_resolved_state_string(encoder));
}

std::string EncodeFLAC(const std::string& content) {
  TWaveSamples samples;
  if (!FindSamples(content, samples)) return "";
  std::unique_ptr<FLAC__StreamEncoder, TEncoderDeleter> encoder(FLAC__stream_encoder_new());
  if (!encoder) throw EFLACError("libFLAC: no memory for an encoder");
  // A frame here is one sample of each channel, which is also how libFLAC counts: 400 bytes of
  // stereo are 100 frames.
  std::uint64_t frames = samples.Size / (2 * samples.Channels);
  // Verifying decodes every frame again as it is made and compares the samples.
  FLAC__stream_encoder_set_verify(encoder.get(), true);
  // The settings must all precede the init call; libFLAC refuses them on an initialized encoder.
  FLAC__stream_encoder_set_channels(encoder.get(), samples.Channels);
  FLAC__stream_encoder_set_bits_per_sample(encoder.get(), 16);
  FLAC__stream_encoder_set_sample_rate(encoder.get(), samples.SampleRate);
  FLAC__stream_encoder_set_compression_level(encoder.get(), EncoderLevel);
  FLAC__stream_encoder_set_total_samples_estimate(encoder.get(), frames);
  TStreamOutput output;
  if (FLAC__stream_encoder_init_stream(encoder.get(), WriteStream, SeekStream, TellStream, nullptr, &output) !=
      FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    throw EncoderError(encoder.get());

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data()) + samples.At;
  std::vector<FLAC__int32> block;
  constexpr std::uint64_t BlockFrames = 8192;
  for (std::uint64_t frame = 0; frame < frames; frame += BlockFrames) {
    // The last block may be shorter: 20000 frames go in as 8192, 8192 and 3616.
    std::uint64_t count = std::min(BlockFrames, frames - frame);
    block.resize(count * samples.Channels);
    // The cast to a signed 16-bit number carries the sign into the 32-bit value: the bytes FF FF
    // become -1, not 65535.
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = std::int16_t(GetU16(bytes + 2 * (frame * samples.Channels + i)));
    // The count is in frames, not in elements of the block: a full stereo block has 16384 elements
    // but passes 8192.
    if (!FLAC__stream_encoder_process_interleaved(encoder.get(), block.data(), unsigned(count)))
      throw EncoderError(encoder.get());
  }
  // Finishing encodes the samples still buffered and seeks back to fill in the stream's totals and
  // MD5, so the output must not be used before it.
  if (!FLAC__stream_encoder_finish(encoder.get())) throw EncoderError(encoder.get());

  // For a 450-byte file with 400 sample bytes at 44, the tail starts at 444 and has 6 bytes; the
  // FLAC stream then begins at 16 + 44 + 6 = 66 in the stored form.
  std::uint64_t tailAt = samples.At + samples.Size;
  std::string stored;
  PutU64(stored, samples.At);
  PutU64(stored, content.size() - tailAt);
  stored.append(content, 0, samples.At);
  stored.append(content, tailAt);
  return stored + output.Bytes;
}

// ---------------------------------------------------------------------------------
// Decoding

// libFLAC's name of a status or state, as a few words: "lost sync" for
// "FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC".
static std::string Readable(const char* name) {
  std::string words = name;
  // The longer prefix must be tried first: the shorter one is its beginning, and removing that
  // would leave "ERROR_STATUS_" in the text.
  for (const char* prefix : {"FLAC__STREAM_DECODER_ERROR_STATUS_", "FLAC__STREAM_DECODER_"})
    if (words.rfind(prefix, 0) == 0) words.erase(0, std::strlen(prefix));
  for (char& c : words) c = c == '_' ? ' ' : char(std::tolower(static_cast<unsigned char>(c)));
  return words;
}

struct TDecoderDeleter {
  void operator()(FLAC__StreamDecoder* decoder) const { FLAC__stream_decoder_delete(decoder); }
};

// The decoder's input, and the samples' place in the file it fills.
struct TDecoding {
  const std::uint8_t* Stream = nullptr;
  std::uint64_t StreamSize = 0;
  std::uint64_t Read = 0;
  bool HaveInfo = false;
  FLAC__StreamMetadata_StreamInfo Info{};
  // Null until the metadata has been checked and the file allocated; WriteSamples refuses frames
  // while it is.
  std::uint8_t* Samples = nullptr;
  std::uint64_t SamplesSize = 0;
  // Bytes placed so far, never more than SamplesSize.
  std::uint64_t Written = 0;
  // The first thing found wrong; decoding stops at it.
  std::string Problem;
};

static FLAC__StreamDecoderReadStatus ReadStream(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                void* data) {
  auto* decoding = static_cast<TDecoding*>(data);
  // `bytes` brings the buffer's capacity in and takes the delivered count out; a count of 0 is
  // reported as the stream's end.
  std::uint64_t count = std::min<std::uint64_t>(*bytes, decoding->StreamSize - decoding->Read);
  std::memcpy(buffer, decoding->Stream + decoding->Read, count);
  decoding->Read += count;
  *bytes = count;
  return count == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

static void TakeMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* data) {
  auto* decoding = static_cast<TDecoding*>(data);
  if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  decoding->HaveInfo = true;
  // Copied, because libFLAC's metadata object is valid only during the callback.
  decoding->Info = metadata->data.stream_info;
}

// Each frame's samples go straight to their place in the file, as little-endian 16-bit
// numbers, frame by frame; a frame that does not fit stops decoding.
static FLAC__StreamDecoderWriteStatus WriteSamples(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                   const FLAC__int32* const buffer[], void* data) {
  auto* decoding = static_cast<TDecoding*>(data);
  unsigned channels = decoding->Info.channels;
  std::uint64_t bytes = std::uint64_t(frame->header.blocksize) * channels * 2;
  // The channel count must match before the loop below indexes `buffer` by channel.
  if (decoding->Samples == nullptr || frame->header.channels != channels || frame->header.bits_per_sample != 16) {
    decoding->Problem = "a frame unlike its stream";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // Written never exceeds SamplesSize, so the subtraction cannot wrap. A stereo frame of 4096
  // samples needs 16384 bytes left.
  if (bytes > decoding->SamplesSize - decoding->Written) {
    decoding->Problem = "wrong size";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  std::uint8_t* out = decoding->Samples + decoding->Written;
  for (unsigned i = 0; i < frame->header.blocksize; ++i)
    for (unsigned c = 0; c < channels; ++c) {
      // Narrowing keeps the two's complement bits: -2 becomes FFFE and is stored as FE FF.
      auto sample = std::uint16_t(buffer[c][i]);
      *out++ = std::uint8_t(sample);
      *out++ = std::uint8_t(sample >> 8);
    }
  decoding->Written += bytes;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

static void NoteError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
  auto* decoding = static_cast<TDecoding*>(data);
  // This callback cannot stop libFLAC, which searches for the next frame and may report more; the
  // first error is kept as the nearest to the cause.
  if (decoding->Problem.empty()) decoding->Problem = Readable(FLAC__StreamDecoderErrorStatusString[status]);
}

// Runs `step` and throws the first problem it met, or that it failed.
template <typename TStep>
static void Decode(FLAC__StreamDecoder* decoder, TDecoding& decoding, TStep step) {
  // The problem is looked at before the result: a step can succeed although an error was noted,
  // and after an abort by WriteSamples the decoder's state would say merely "aborted".
  bool done = step(decoder);
  if (!decoding.Problem.empty()) throw EFLACError(decoding.Problem);
  if (!done) throw EFLACError(Readable(FLAC__stream_decoder_get_resolved_state_string(decoder)));
}

TUInt8DynArray DecodeFLAC(const std::uint8_t* stored, std::uint64_t storedSize, std::uint64_t size) {
  if (storedSize < PrefixSize) throw EFLACError("not a FLAC stream");
  std::uint64_t headSize = GetU64(stored), tailSize = GetU64(stored + 8);
  // The order keeps the unsigned arithmetic from wrapping: once the head fits in `size` and the
  // tail in what remains, their sum is at most `size` and can be compared with the stored bytes.
  if (headSize > size || tailSize > size - headSize || headSize + tailSize > storedSize - PrefixSize)
    throw EFLACError("wrong size");
  TDecoding decoding;
  decoding.Stream = stored + PrefixSize + headSize + tailSize;
  decoding.StreamSize = storedSize - PrefixSize - headSize - tailSize;
  decoding.SamplesSize = size - headSize - tailSize;
  if (decoding.StreamSize < 4 || std::memcmp(decoding.Stream, "fLaC", 4) != 0) throw EFLACError("not a FLAC stream");
  // Dividing avoids an overflow that multiplying could bring. A stream of 100 bytes is refused
  // from 101 * 32768 = 3309568 sample bytes on.
  if (decoding.SamplesSize / MaxExpansion > decoding.StreamSize) throw EFLACError("wrong size");

  std::unique_ptr<FLAC__StreamDecoder, TDecoderDeleter> decoder(FLAC__stream_decoder_new());
  if (!decoder) throw std::bad_alloc();
  // Has to be set before the init call; the comparison's result comes from the finish call at the
  // end.
  FLAC__stream_decoder_set_md5_checking(decoder.get(), true);
  // The four null callbacks are seek, tell, length and end-of-file, which libFLAC does not need
  // for reading straight through.
  if (FLAC__stream_decoder_init_stream(decoder.get(), ReadStream, nullptr, nullptr, nullptr, nullptr, WriteSamples,
                                       TakeMetadata, NoteError, &decoding) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    throw EFLACError(Readable(FLAC__stream_decoder_get_resolved_state_string(decoder.get())));
  Decode(decoder.get(), decoding, FLAC__stream_decoder_process_until_end_of_metadata);
  const FLAC__StreamMetadata_StreamInfo& info = decoding.Info;
  if (!decoding.HaveInfo || info.bits_per_sample != 16 || info.channels < 1 || info.channels > 2)
    throw EFLACError("not a stream of 16-bit mono or stereo samples");
  // total_samples counts each channel's samples: 100 in stereo make 400 bytes. A stream that
  // leaves it at 0, FLAC's mark for unknown, passes only when no sample bytes are expected.
  if (info.total_samples * info.channels * 2 != decoding.SamplesSize) throw EFLACError("wrong size");
  // Without it nothing would show a wrong sample.
  if (std::all_of(std::begin(info.md5sum), std::end(info.md5sum), [](FLAC__byte b) { return b == 0; }))
    throw EFLACError("a stream without an MD5");

  TUInt8DynArray content(size);
  std::uint8_t* file = content.MutableData();
  // Head and tail lie side by side in the stored form; in the file they are parted by a gap of
  // SamplesSize bytes, which the second step fills.
  std::memcpy(file, stored + PrefixSize, headSize);
  std::memcpy(file + headSize + decoding.SamplesSize, stored + PrefixSize + headSize, tailSize);
  decoding.Samples = file + headSize;
  Decode(decoder.get(), decoding, FLAC__stream_decoder_process_until_end_of_stream);
  // WriteSamples stops only an excess; a stream that ends early shows here, as part of the gap is
  // unfilled.
  if (decoding.Written != decoding.SamplesSize) throw EFLACError("wrong size");
  // Finishing compares the samples' MD5 with the stream's.
  if (!FLAC__stream_decoder_finish(decoder.get())) throw EFLACError("wrong MD5");
  return content;
}
