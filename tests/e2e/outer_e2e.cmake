# The outer road end to end (outer_road.test.js), under hostile and faulty peers
# (attacks.test.js), and under loads that the reply bounds must push back on rather than fail
# (backpressure.test.js) and that its admission must share fairly (admission.test.js), and its
# legitimate callers against direct calls (callers.test.js, both roads), and the calls whose
# callers have gone, against the same calls with nothing stopped (gone.test.js): the proxy
# binary between the grpc-js cloud client and sandbox, grpc-js or node:http2 media servers.
# Included from this folder's CMakeLists.txt after dmz_e2e_test.
dmz_e2e_test(NAME e2e_outer FILE outer_road.test.js)
dmz_e2e_test(NAME e2e_attacks FILE attacks.test.js)
dmz_e2e_test(NAME e2e_backpressure FILE backpressure.test.js)
dmz_e2e_test(NAME e2e_admission FILE admission.test.js)
dmz_e2e_test(NAME e2e_callers FILE callers.test.js)
dmz_e2e_test(NAME e2e_gone FILE gone.test.js)
if(TARGET dmz-sandbox-media-grpc AND DMZ_NODE)
  foreach(test e2e_outer e2e_attacks e2e_backpressure e2e_admission)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "DMZ_SANDBOX_MEDIA_GRPC_BIN=$<TARGET_FILE:dmz-sandbox-media-grpc>")
  endforeach()
  # Memory figures mean little under the sanitizers, which keep freed memory in quarantine, and
  # loads measure the sanitizers.
  if(DMZ_SANITIZE)
    foreach(test e2e_attacks e2e_backpressure e2e_admission e2e_callers e2e_gone)
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "DMZ_SANITIZED=1")
    endforeach()
  endif()
  # The attacks and loads need more than the default time on a slow machine with the sanitizers.
  # They run one at a time: each drives the proxy to its bounds, and its bystanders' latencies
  # mean nothing while another does the same on the same cores.
  set_tests_properties(e2e_attacks e2e_backpressure e2e_admission e2e_callers e2e_gone
                       PROPERTIES TIMEOUT 600 RESOURCE_LOCK proxy-load)
endif()
