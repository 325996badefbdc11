// libfyaml 0.7 leaks the text of a long quoted scalar when the document fails to parse after it
// (malformed input only). The leak is the library's; keep it from failing the sanitizer runs of this
// package's tests. One definition per program: the fuzz targets carry their own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfyaml.so\n"; }
