# Attached files: the readers of PDF (poppler), ZIP packages (libzip) and their XML parts
# (pugixml) live in the layer zub_area_chat_files, which only the extraction helper zub-extract
# links: a reader's crash, hang or runaway allocation ends the helper, never the app. (The app
# itself links libzip only to check the CRC-32 of its own minutes copies; it reads no parts.)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
find_package(pugixml CONFIG REQUIRED)
target_link_libraries(zub_area_chat_files PRIVATE PkgConfig::LIBZIP PkgConfig::POPPLER_CPP pugixml)

add_executable(zub-extract src/extract_main.cpp)
target_include_directories(zub-extract PRIVATE ${ZUB_LAYER_ROOT}/zub_area_chat_files)
target_compile_options(zub-extract PRIVATE ${ZUB_WARN_FLAGS})
target_link_libraries(zub-extract PRIVATE zub_area_chat_files)
# Beside the app (and the test executables and zubctl), where the app looks for it.
set_target_properties(zub-extract PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
