# The outer road end to end (outer_road.test.js) and under hostile and faulty peers
# (attacks.test.js): the proxy binary between the grpc-js cloud client and sandbox media servers.
# Included from this folder's CMakeLists.txt after dmz_e2e_test.
dmz_e2e_test(NAME e2e_outer FILE outer_road.test.js)
dmz_e2e_test(NAME e2e_attacks FILE attacks.test.js)
if(TARGET dmz-sandbox-media-grpc AND DMZ_NODE)
  foreach(test e2e_outer e2e_attacks)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "DMZ_SANDBOX_MEDIA_GRPC_BIN=$<TARGET_FILE:dmz-sandbox-media-grpc>")
  endforeach()
  # Memory figures mean little under the sanitizers, which keep freed memory in quarantine.
  if(DMZ_SANITIZE)
    set_property(TEST e2e_attacks APPEND PROPERTY ENVIRONMENT "DMZ_SANITIZED=1")
  endif()
  # The attacks need more than the default time on a slow machine with the sanitizers.
  set_tests_properties(e2e_attacks PROPERTIES TIMEOUT 600)
endif()
