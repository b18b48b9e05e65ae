# Backups: the container is sealed with OpenSSL's AES-256-GCM and compressed with zlib (gzip).
find_package(ZLIB REQUIRED)
target_link_libraries(zub_area_backup PRIVATE ZLIB::ZLIB OpenSSL::Crypto)
