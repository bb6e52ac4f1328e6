// libx265 keeps some of every encoder's buffers after the encoder is closed
// (its own leak, not ours); the leak checker of sanitizer builds is told so.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libx265.so\n";
}
