# The outer gateway's services: routing by service identifier, the connection caches, the
# forwarded media-server services and the health check. Included from this folder's
# CMakeLists.txt; paths are relative to this file.
set(outerDir "${CMAKE_CURRENT_LIST_DIR}")
dmz_library(NAME dmz_outer_services
  SRCS ${outerDir}/connectionCache.cpp ${outerDir}/router.cpp ${outerDir}/forwardedService.cpp
       ${outerDir}/proxyInfo.cpp
       ${outerDir}/sfuMethods.cpp ${outerDir}/audiohubMethods.cpp ${outerDir}/recorderMethods.cpp
       ${outerDir}/sipserver.cpp ${outerDir}/siptranslator.cpp ${outerDir}/transcoder_server.cpp
       ${outerDir}/healthCheck.cpp ${outerDir}/outerServices.cpp
  DEPS dmz_gateway dmz_proxyfleet dmz_configs dmz_logger dmz_utils dmz_proto gRPC::grpc++
       protobuf::libprotobuf)

dmz_test(NAME outer_services_test
  SRCS ${outerDir}/connectionCache_test.cpp ${outerDir}/outerServices_test.cpp
  DEPS dmz_outer_services dmz_sandbox_media_grpc)
