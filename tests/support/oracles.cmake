# The test libraries that the tests and the fuzz targets share: the reference JSON decoder and the
# kernel backend's SET_DEVICE messages read back and encoded whole. Included from both places and
# defined once, whichever comes first.
include_guard(GLOBAL)

set(support_dir ${PROJECT_SOURCE_DIR}/tests/support)

# The payload decoding through a generic document, the reference for the agent's direct decoder.
add_library(jsonwire_oracle
  ${support_dir}/jsonwire_oracle/document_decoder.cpp
  ${support_dir}/jsonwire_oracle/document_message.cpp
  ${support_dir}/jsonwire_oracle/document_reader.cpp)
target_include_directories(jsonwire_oracle PUBLIC ${support_dir})
target_link_libraries(jsonwire_oracle PUBLIC jsonwire nlohmann_json::nlohmann_json)

# The reverse of the kernel backend's SET_DEVICE builder, and every message of one request at once.
add_library(netlink_set_codec
  ${support_dir}/netlink_set_decoder.cpp ${support_dir}/netlink_set_encoder.cpp)
target_include_directories(netlink_set_codec PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(netlink_set_codec PUBLIC wgctrl PkgConfig::MNL PRIVATE sodium_static)
