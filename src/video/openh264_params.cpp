#include "video/openh264_params.hpp"

namespace xoq::video {

void apply_openh264_settings(SEncParamExt &params, const OpenH264Settings &settings) {
  params.iPicWidth = settings.width;
  params.iPicHeight = settings.height;
  params.iUsageType = SCREEN_CONTENT_REAL_TIME;
  params.iRCMode = RC_BITRATE_MODE;
  params.iTargetBitrate = settings.bitrate;
  params.fMaxFrameRate = settings.frame_rate;
  params.bEnableFrameSkip = true;
  params.bEnableDenoise = false;
  params.bEnableSceneChangeDetect = true;
  params.bEnableAdaptiveQuant = true;
  params.bEnableBackgroundDetection = true;
  params.bEnableLongTermReference = false;
  params.eSpsPpsIdStrategy = CONSTANT_ID;
  params.iMultipleThreadIdc = settings.threads;
  params.iComplexityMode = MEDIUM_COMPLEXITY;
  params.uiIntraPeriod = 0;
  params.iLoopFilterDisableIdc = 0;
  params.iMinQp = 0;
  params.iMaxQp = 51;
  params.iLtrMarkPeriod = 30;
  params.iTemporalLayerNum = 1;
  params.iSpatialLayerNum = 1;

  SSpatialLayerConfig &layer = params.sSpatialLayers[0];
  layer.iVideoWidth = settings.width;
  layer.iVideoHeight = settings.height;
  layer.fFrameRate = settings.frame_rate;
  layer.iSpatialBitrate = settings.bitrate;
  layer.iMaxSpatialBitrate = settings.bitrate;
  if (settings.slice_limit) {
    layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    params.uiMaxNalSize = *settings.slice_limit;
    // The library cuts slices at this constraint (default 1,500 bytes), not
    // at uiMaxNalSize alone.
    layer.sSliceArgument.uiSliceSizeConstraint = *settings.slice_limit;
  } else {
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
  }
}

} // namespace xoq::video
