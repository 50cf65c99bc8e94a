# The outer road end to end (outer_road.test.js): the proxy binary between the grpc-js cloud client
# and sandbox media servers. Included from this folder's CMakeLists.txt after dmz_e2e_test.
dmz_e2e_test(NAME e2e_outer FILE outer_road.test.js)
if(TARGET dmz-sandbox-media-grpc AND DMZ_NODE)
  set_property(TEST e2e_outer APPEND PROPERTY ENVIRONMENT
    "DMZ_SANDBOX_MEDIA_GRPC_BIN=$<TARGET_FILE:dmz-sandbox-media-grpc>")
endif()
