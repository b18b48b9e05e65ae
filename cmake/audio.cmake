# Audio capture on Linux: libpulse (PulseAudio, or PipeWire's pulse server) behind the platform
# layer's AudioBackend (src/platform/linux/audio_backend_pulse.cpp).
pkg_check_modules(LIBPULSE REQUIRED IMPORTED_TARGET libpulse)
target_link_libraries(zub_platform PRIVATE PkgConfig::LIBPULSE)
