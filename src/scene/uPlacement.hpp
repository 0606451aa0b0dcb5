// Where the sun, boat and water layers put their pictures: the numbers of their
// placement and motion, shared with the asset generator, which paints the
// pictures to fit them and to fit each other.
#pragma once

#include <cmath>

#include "scene/uShared.hpp"

// Stretch of both quads; DesignWidth / SunScaleX (1420) is their left edge and
// DesignHeight / SunScaleY (720) the sun quad's lower edge.
inline constexpr double SunScaleX = 1920.0 / 1420.0;
inline constexpr double SunScaleY = 1.5;
// The bob: SunBobMiddle + SunBobAmplitude * sin(ms / SunBobPeriod), in design units.
// The silhouette is raised by its negative, 250 to 350.
inline constexpr double SunBobMiddle = -300.0;
inline constexpr double SunBobAmplitude = 50.0;
inline constexpr double SunBobPeriod = 1000.0;
// The swing: SunSwingDegrees * sin(ms / SunSwingPeriod) about the pivot, which lies on
// the silhouette's lower edge, SunPivotShare of the way in from its left edge.
inline constexpr double SunSwingDegrees = 10.0;
inline constexpr double SunSwingPeriod = 400.0;
inline constexpr double SunPivotShare = 0.25;

inline constexpr double SunLeft = DesignWidth / SunScaleX;
inline constexpr double SunSpan = DesignWidth - SunLeft;
inline constexpr double SunBottom = DesignHeight / SunScaleY;

// The boat: drawn at its texture's size divided by these, crossing BoatStep design
// units per drawn frame, times the speed, bobbing BoatBobAmplitude with its position
// over BoatBobDivisor. Its base lies BoatBaseAbove over the top edge; the texture's
// full height comes off it, so the quad's lower edge is at DesignHeight +
// BoatBaseAbove - the texture's height.
inline constexpr double BoatStep = 1.0;
inline constexpr double BoatBobDivisor = 5.0;
inline constexpr double BoatBobAmplitude = 3.0;
inline constexpr double BoatShrinkX = 2.0;
inline constexpr double BoatShrinkY = 2.0;
inline constexpr double BoatBaseAbove = 400.0;

// The water: its quad spans the window from the bottom (-1 in normalized device
// units) up to WaterTopAbove + the level, which starts at WaterStartLevel and moves
// by WaterSwayStep * sin(seconds) each drawn frame.
inline constexpr double WaterTopAbove = 3.0;
inline constexpr double WaterStartLevel = -1.5;
inline constexpr double WaterSwayStep = 1.5 / 500.0;

// The lowest design height that the point (u, v) of the picture (0 to 1 from its lower
// left corner) reaches in the silhouette at any bob and swing: the pivot at its lowest,
// and the swing at its full angle to the side that lowers the point.
inline double SunSilhouetteLowest(double u, double v) {
  const double angle = SunSwingDegrees * 3.14159265358979323846 / 180.0;
  const double pivotLowest = SunBottom - (SunBobMiddle + SunBobAmplitude);
  const double dx = SunScaleX * (u - SunPivotShare) * SunSpan;
  const double dy = SunScaleY * v * (DesignHeight - SunBottom);
  return pivotLowest - std::abs(dx) * std::sin(angle) + dy * std::cos(angle);
}

// Where the sun quad shows the point (u, v) with the bob at its middle and no swing, in
// design units from the lower left corner of the screen.
inline constexpr double SunShownX(double u) { return SunLeft + SunSpan * (SunPivotShare + SunScaleX * (u - SunPivotShare)); }
inline constexpr double SunShownY(double v) {
  const double pivot = SunBottom - SunBobMiddle;
  return pivot + SunScaleY * (SunBottom + v * (DesignHeight - SunBottom) - pivot);
}
