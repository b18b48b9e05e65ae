# Call detection on Linux: the window titles come from the X display through libX11 behind the
# platform layer's WindowLister (src/platform/linux/window_lister_x11.cpp).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(zub_platform PRIVATE PkgConfig::X11)
