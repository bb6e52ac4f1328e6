#include "video/openh264_api.h"

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wels/codec_api.h>

/* The library is opened on first use rather than linked, so that the
 * commands that never encode do not map and relocate it at every start. */
typedef int (*CreateFunction)(ISVCEncoder **);
typedef void (*DestroyFunction)(ISVCEncoder *);

static pthread_once_t library_once = PTHREAD_ONCE_INIT;
static CreateFunction create_encoder;
static DestroyFunction destroy_encoder;
static char library_error[512];

/* dlsym's object pointer converted to a function pointer without the cast
 * ISO C leaves undefined. */
static int symbol(void *library, const char *name, void *function, size_t size) {
  void *address = dlsym(library, name);
  if (address == NULL) {
    snprintf(library_error, sizeof library_error, "%s: no %s", XOQ_OPENH264_SONAME, name);
    return 0;
  }
  memcpy(function, &address, size);
  return 1;
}

static void open_library(void) {
  /* Kept open for the life of the process. */
  void *library = dlopen(XOQ_OPENH264_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    const char *reason = dlerror();
    snprintf(library_error, sizeof library_error, "%s", reason ? reason : XOQ_OPENH264_SONAME);
    return;
  }
  CreateFunction create = NULL;
  DestroyFunction destroy = NULL;
  if (!symbol(library, "WelsCreateSVCEncoder", &create, sizeof create) ||
      !symbol(library, "WelsDestroySVCEncoder", &destroy, sizeof destroy)) {
    return;
  }
  create_encoder = create;
  destroy_encoder = destroy;
}

const char *xoq_openh264_load(void) {
  pthread_once(&library_once, open_library);
  return create_encoder != NULL ? NULL : library_error;
}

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
  if (xoq_openh264_load() != NULL) {
    return -1;
  }
  ISVCEncoder *instance = NULL;
  const int result = create_encoder(&instance);
  if (result != 0) {
    return result;
  }
  if (instance == NULL) {
    return -1;
  }
  XoqOpenH264 *encoder = calloc(1, sizeof *encoder);
  if (encoder == NULL) {
    destroy_encoder(instance);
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
  destroy_encoder(encoder->instance);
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
