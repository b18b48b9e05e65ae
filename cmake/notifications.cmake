# Desktop toasts on Linux go through libnotify (src/platform/linux/toasts_libnotify.cpp).
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
target_link_libraries(zub_core PUBLIC PkgConfig::LIBNOTIFY)
