# The embedded interface table: zub-embed (tools/embed) walks web/, compresses every file and
# writes generated/embed/embedded_table.cpp, whose large data it pulls in with `.incbin`. The
# generated source is part of zub_config; the compressed streams are cached across builds.
set(ZUB_WEB_DIR ${CMAKE_SOURCE_DIR}/web CACHE PATH "Interface build output that gets embedded")
file(GLOB_RECURSE ZUB_WEB_FILES CONFIGURE_DEPENDS ${ZUB_WEB_DIR}/*)
set(ZUB_EMBED_OUT ${CMAKE_BINARY_DIR}/generated/embed)
set(ZUB_EMBED_SOURCE ${ZUB_EMBED_OUT}/embedded_table.cpp)
add_custom_command(
  OUTPUT ${ZUB_EMBED_SOURCE} ${ZUB_EMBED_OUT}/embedded_keys.bin ${ZUB_EMBED_OUT}/embedded_data.bin
  COMMAND zub-embed ${ZUB_WEB_DIR} ${ZUB_EMBED_OUT} ${CMAKE_BINARY_DIR}/embed-cache
  DEPENDS zub-embed ${ZUB_WEB_FILES}
  COMMENT "Embedding the interface files"
  VERBATIM)
target_sources(zub_config PRIVATE ${ZUB_EMBED_SOURCE})
set_source_files_properties(${ZUB_EMBED_SOURCE} PROPERTIES
  GENERATED TRUE
  OBJECT_DEPENDS "${ZUB_EMBED_OUT}/embedded_keys.bin;${ZUB_EMBED_OUT}/embedded_data.bin")
