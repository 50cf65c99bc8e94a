# The inner road end to end (inner_road.test.js): the proxy binary between grpc-js on-premises
# callers and a grpc-js stand-in for the cloud gateway. Included from this folder's CMakeLists.txt
# after dmz_e2e_test.
dmz_e2e_test(NAME e2e_inner FILE inner_road.test.js)
