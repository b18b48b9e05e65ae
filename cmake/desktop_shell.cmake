# The desktop shell (src/platform/gtk): GTK3 windows with WebKitGTK 4.1 webviews. Built as its own
# library so zub_core and its tests stay free of GTK; zub-desktop and the tests link it when the
# libraries are installed, and zub-desktop then starts on it (ZUB_DESKTOP_SHELL).
pkg_check_modules(ZUB_WEBKIT IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
if(ZUB_WEBKIT_FOUND)
  file(GLOB ZUB_DESKTOP_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/gtk/*.cpp)
  add_library(zub_desktop_shell STATIC ${ZUB_DESKTOP_SHELL_SOURCES})
  target_compile_options(zub_desktop_shell PRIVATE ${ZUB_WARN_FLAGS})
  target_link_libraries(zub_desktop_shell PUBLIC zub_core PkgConfig::ZUB_WEBKIT)
  target_compile_definitions(zub_desktop_shell INTERFACE ZUB_DESKTOP_SHELL=1)
else()
  message(STATUS "GTK3/WebKitGTK 4.1 not found: zub-desktop runs headless")
endif()
