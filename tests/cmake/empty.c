/* A library under FFmpeg's soname that exports none of its functions. */
int kv_not_ffmpeg(void) { return 0; }
