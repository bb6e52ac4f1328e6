/* OpenH264's encoder through its C function table. The C++ view of the
 * library's header hides the table, so this small C unit takes the entry
 * points from it and offers them as plain functions. */
#ifndef XOQ_VIDEO_OPENH264_API_H
#define XOQ_VIDEO_OPENH264_API_H

#ifndef __cplusplus
#include <stdbool.h>
#endif
#include <wels/codec_app_def.h>
#include <wels/codec_def.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct XoqOpenH264 XoqOpenH264;

/* Opens the library once per process; NULL when it is ready, else why it
 * is not. */
const char *xoq_openh264_load(void);
/* WelsCreateSVCEncoder's result (-1 when the library is not there); 0 with
 * *out set on success. */
int xoq_openh264_create(XoqOpenH264 **out);
/* Non-zero when one of the nine entry points of the table is missing. */
int xoq_openh264_missing_entry(const XoqOpenH264 *encoder);
/* Uninitialize, then WelsDestroySVCEncoder; accepts NULL. */
void xoq_openh264_destroy(XoqOpenH264 *encoder);

int xoq_openh264_get_default_params(XoqOpenH264 *encoder, SEncParamExt *params);
int xoq_openh264_initialize_ext(XoqOpenH264 *encoder, const SEncParamExt *params);
int xoq_openh264_set_option(XoqOpenH264 *encoder, ENCODER_OPTION option, void *value);
int xoq_openh264_force_intra_frame(XoqOpenH264 *encoder, int idr);
int xoq_openh264_encode_frame(XoqOpenH264 *encoder, const SSourcePicture *picture,
                              SFrameBSInfo *info);

#ifdef __cplusplus
}
#endif

#endif
