# Claiming as a host compiled apart does it: the public headers only, the
# stand-in plug-in linked. It uses the device mutexes' own names.
zq_add_gtest(plugin_claim_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/claim_host_test.cpp
  DEPS zq_public_headers zq_m4r_stand_in LABELS plugin RESOURCE_LOCK zq_device_mutex_names)
