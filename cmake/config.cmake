# The updater's verification key: a minisign public key (its two-line key file, base64-encoded as a
# whole, 152 characters). The default is a test key whose private half was never kept; release
# builds pass the product's key with -DZUB_UPDATER_PUBKEY=...
set(ZUB_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDM5MDk3NTQzOTQ5MjY3ODcKUldTSFo1S1VRM1VKT2JJWGs2UkRxUWt4VW1mZUlubWRlVVUrdzVZSjdOQVdwcmN4SlRJbGRqWDcK"
    CACHE STRING "Updater public key (minisign key file, base64, 152 characters)")
string(LENGTH "${ZUB_UPDATER_PUBKEY}" zub_pubkey_length)
if(NOT zub_pubkey_length EQUAL 152 OR NOT ZUB_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+$")
  message(FATAL_ERROR "ZUB_UPDATER_PUBKEY must be a minisign public key file, base64-encoded in 152 characters")
endif()
configure_file(${CMAKE_SOURCE_DIR}/config/updater_key.hpp.in
               ${CMAKE_BINARY_DIR}/generated/zub/updater_key.hpp @ONLY)

# The plugins' engine signing key: a minisign public key in the same form. The default is a test key
# whose private half was never kept; release builds pass the signer's key with -DZUB_PLUGINS_PUBKEY=...
set(ZUB_PLUGINS_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDI5RTQ2QTA4OTBEQjdFMEIKUldRTGZ0dVFDR3JrS1ZaTTg1UW9TbmZkUVhOaVZIenFyWXhqSzJ6TFg0Ylc4YWREWjhSUlExcWgK"
    CACHE STRING "Plugin engine public key (minisign key file, base64, 152 characters)")
string(LENGTH "${ZUB_PLUGINS_PUBKEY}" zub_plugins_pubkey_length)
if(NOT zub_plugins_pubkey_length EQUAL 152 OR NOT ZUB_PLUGINS_PUBKEY MATCHES "^[A-Za-z0-9+/]+$")
  message(FATAL_ERROR "ZUB_PLUGINS_PUBKEY must be a minisign public key file, base64-encoded in 152 characters")
endif()
configure_file(${CMAKE_SOURCE_DIR}/config/plugins_key.hpp.in
               ${CMAKE_BINARY_DIR}/generated/zub/plugins_key.hpp @ONLY)
