# The credential store's Linux layer (src/platform/linux/credential_store_secret.cpp) talks to
# the Secret Service through libsecret.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(zub_core PUBLIC PkgConfig::LIBSECRET)
