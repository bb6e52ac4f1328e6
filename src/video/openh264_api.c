#include "video/openh264_api.h"

#include <stdlib.h>
#include <wels/codec_api.h>

struct XoqOpenH264 {
  ISVCEncoder *instance;
  int (*Initialize)(ISVCEncoder *, const SEncParamBase *);
  int (*InitializeExt)(ISVCEncoder *, const SEncParamExt *);
  int (*GetDefaultParams)(ISVCEncoder *, SEncParamExt *);
  int (*Uninitialize)(ISVCEncoder *);
  int (*EncodeFrame)(ISVCEncoder *, const SSourcePicture *, SFrameBSInfo *);
  int (*EncodeParameterSets)(ISVCEncoder *, SFrameBSInfo *);
  int (*ForceIntraFrame)(ISVCEncoder *, bool);
  int (*SetOption)(ISVCEncoder *, ENCODER_OPTION, void *);
  int (*GetOption)(ISVCEncoder *, ENCODER_OPTION, void *);
};

int xoq_openh264_create(XoqOpenH264 **out) {
  *out = NULL;
  ISVCEncoder *instance = NULL;
  const int result = WelsCreateSVCEncoder(&instance);
  if (result != 0) {
    return result;
  }
  if (instance == NULL) {
    return -1;
  }
  XoqOpenH264 *encoder = calloc(1, sizeof *encoder);
  if (encoder == NULL) {
    WelsDestroySVCEncoder(instance);
    return -1;
  }
  const ISVCEncoderVtbl *table = *instance;
  encoder->instance = instance;
  encoder->Initialize = table->Initialize;
  encoder->InitializeExt = table->InitializeExt;
  encoder->GetDefaultParams = table->GetDefaultParams;
  encoder->Uninitialize = table->Uninitialize;
  encoder->EncodeFrame = table->EncodeFrame;
  encoder->EncodeParameterSets = table->EncodeParameterSets;
  encoder->ForceIntraFrame = table->ForceIntraFrame;
  encoder->SetOption = table->SetOption;
  encoder->GetOption = table->GetOption;
  *out = encoder;
  return 0;
}

int xoq_openh264_missing_entry(const XoqOpenH264 *e) {
  return e->Initialize == NULL || e->InitializeExt == NULL || e->GetDefaultParams == NULL ||
         e->Uninitialize == NULL || e->EncodeFrame == NULL || e->EncodeParameterSets == NULL ||
         e->ForceIntraFrame == NULL || e->SetOption == NULL || e->GetOption == NULL;
}

void xoq_openh264_destroy(XoqOpenH264 *encoder) {
  if (encoder == NULL) {
    return;
  }
  if (encoder->Uninitialize != NULL) {
    encoder->Uninitialize(encoder->instance);
  }
  WelsDestroySVCEncoder(encoder->instance);
  free(encoder);
}

int xoq_openh264_get_default_params(XoqOpenH264 *encoder, SEncParamExt *params) {
  return encoder->GetDefaultParams(encoder->instance, params);
}

int xoq_openh264_initialize_ext(XoqOpenH264 *encoder, const SEncParamExt *params) {
  return encoder->InitializeExt(encoder->instance, params);
}

int xoq_openh264_set_option(XoqOpenH264 *encoder, ENCODER_OPTION option, void *value) {
  return encoder->SetOption(encoder->instance, option, value);
}

int xoq_openh264_force_intra_frame(XoqOpenH264 *encoder, int idr) {
  return encoder->ForceIntraFrame(encoder->instance, idr != 0);
}

int xoq_openh264_encode_frame(XoqOpenH264 *encoder, const SSourcePicture *picture,
                              SFrameBSInfo *info) {
  return encoder->EncodeFrame(encoder->instance, picture, info);
}
