# The desktop shell (src/platform/gtk): GTK3 windows with WebKitGTK 4.1 webviews. Its own library
# on top of zub_app, so only zub-desktop and the gui tests link GTK; without the libraries
# zub-desktop runs headless.
pkg_check_modules(ZUB_WEBKIT IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
# The framework's tray icon is a StatusNotifierItem.
pkg_check_modules(ZUB_APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
if(ZUB_WEBKIT_FOUND AND ZUB_APPINDICATOR_FOUND)
  zub_layer(zub_desktop_shell DIRS platform/gtk USES zub_app LIBS PkgConfig::ZUB_WEBKIT PkgConfig::ZUB_APPINDICATOR)
  target_compile_definitions(zub_desktop_shell INTERFACE ZUB_DESKTOP_SHELL=1)
else()
  message(STATUS "GTK3/WebKitGTK 4.1 or ayatana-appindicator not found: zub-desktop runs headless")
endif()
