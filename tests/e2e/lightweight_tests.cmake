# Lightweight back-ends in real trees: e2e_back_lw, the C twin of e2e_back on
# the lightweight library, under the full front-ends.

add_executable(e2e_back_lw e2e_back_lw.c)
target_link_libraries(e2e_back_lw PRIVATE tavlo_lw)
add_executable(e2e_lw_front e2e_lw_front.cpp)
target_link_libraries(e2e_lw_front PRIVATE tavlo tavlo_internal)

set(back_lw $<TARGET_FILE:e2e_back_lw>)
set(lw_front $<TARGET_FILE:e2e_lw_front>)
set(lw_tree_test ${CMAKE_CURRENT_SOURCE_DIR}/lw_tree_test.sh)
set(commnode TVL_COMM_PATH=$<TARGET_FILE:tavlo_commnode>)

# The e2e waves, sums and shutdown on a flat tree and through internal
# processes on other hosts; every back-end ends with status 0.
tavlo_e2e_test(NAME e2e_lw_tree_flat4
  COMMAND ${lw_tree_test} 0 $<TARGET_FILE:e2e_front> ${topologies}/flat4.top ${back_lw}
  ENV ${commnode})
tavlo_e2e_test(NAME e2e_lw_tree_remote
  COMMAND ${lw_tree_test} 6 $<TARGET_FILE:e2e_front> ${topologies}/lw_remote.top ${back_lw}
  ENV ${commnode})

# Announcements, collection, topology copies and each back-end's status 0;
# on the two-level tree with one internal process killed.
tavlo_e2e_test(NAME e2e_lw_copies_flat4
  COMMAND ${lw_tree_test} 0 ${lw_front} ${topologies}/flat4.top ${back_lw} ENV ${commnode})
tavlo_e2e_test(NAME e2e_lw_kill_remote
  COMMAND ${lw_tree_test} 6 ${lw_front} ${topologies}/lw_remote.top ${back_lw} kill
  ENV ${commnode})

# Packet counts switched on, printed into each back-end's log and collected.
tavlo_e2e_test(NAME e2e_lw_perfdata
  COMMAND $<TARGET_FILE:e2e_perf_front> ${topologies}/flat4.top ${back_lw}
  ENV ${commnode} TAVLO_OUTPUT_LEVEL=0)

# A lightweight program links neither the full library nor anything
# thread-based. The sanitizer runtimes are thread-based: the normal build
# checks.
if(TAVLO_SANITIZE STREQUAL "none")
  add_test(NAME lw_program_links_alone
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/lw_links_alone.sh ${back_lw} $<TARGET_FILE:e2e_back>)
  set_tests_properties(lw_program_links_alone PROPERTIES LABELS unit TIMEOUT 60)
endif()

# Host names resolved: each back-end finds itself in the topology it gets,
# under the name the front-end gave it, so none announces itself.
tavlo_e2e_test(NAME e2e_lw_copies_localhost_resolved RESOLVE_HOSTS
  COMMAND ${lw_tree_test} 0 ${lw_front} ${topologies}/localhost.top ${back_lw} ENV ${commnode})
