# Real trees of processes on this machine, from the e2e pair.

add_executable(e2e_front e2e_front.cpp)
add_executable(e2e_back e2e_back.cpp)
target_link_libraries(e2e_front PRIVATE tavlo tavlo_internal)
target_link_libraries(e2e_back PRIVATE tavlo tavlo_internal)

set(front $<TARGET_FILE:e2e_front>)
set(back $<TARGET_FILE:e2e_back>)
set(topologies ${CMAKE_CURRENT_SOURCE_DIR}/topologies)
set(commnode TVL_COMM_PATH=$<TARGET_FILE:tavlo_commnode>)
set(expect_result ${CMAKE_CURRENT_SOURCE_DIR}/expect_result.sh)

# Right sums through trees of shapes the test programs (tests/programs) do
# not run on: one back-end, a wide flat tree, three levels.
foreach(shape flat1 flat16 three_level)
  tavlo_e2e_test(NAME e2e_tree_${shape}
    COMMAND ${front} ${topologies}/${shape}.top ${back} ENV ${commnode})
endforeach()

# Host names resolved, on localhost.
tavlo_e2e_test(NAME e2e_tree_localhost_resolved RESOLVE_HOSTS
  COMMAND ${front} ${topologies}/localhost.top ${back} ENV ${commnode})

# Without a back-end program (an empty argument, which CMake cannot pass).
tavlo_e2e_test(NAME e2e_tree_root_only
  COMMAND /bin/sh -c "exec \"$0\" \"$1\" ''" ${front} ${topologies}/root_only.top
  ENV ${commnode})

# Start-ups that fail: status 1 and the cause, without a hang.
function(tavlo_startup_failure name text topology backend)
  tavlo_e2e_test(NAME e2e_startup_${name}
    COMMAND ${expect_result} 1 ${text} ${front} ${topology} ${backend}
    ENV ${commnode} TAVLO_STARTUP_TIMEOUT=5 ${ARGN})
endfunction()
tavlo_startup_failure(missing_backend "did not join the tree: start failed"
  ${topologies}/flat4.top /nonexistent/e2e_back)
tavlo_startup_failure(backend_exits "did not join the tree: ended with status 1"
  ${topologies}/flat4.top /bin/false)
tavlo_startup_failure(failure_below "did not join the tree: failed below"
  ${topologies}/default.top /bin/false)
tavlo_startup_failure(missing_commnode "did not join the tree"
  ${topologies}/default.top ${back} TVL_COMM_PATH=/nonexistent/tavlo_commnode)
tavlo_startup_failure(missing_backend_remote "did not join the tree: ended with status 127"
  ${topologies}/remote_flat.top /nonexistent/e2e_back)
tavlo_startup_failure(host_unreachable "did not join the tree: ended with status 255"
  ${topologies}/remote_flat.top ${back} RSH_STANDIN_UNREACHABLE=127.0.0.3)
tavlo_startup_failure(backend_never_joins "did not join the tree: no report within"
  ${topologies}/flat4.top ${CMAKE_CURRENT_SOURCE_DIR}/silent_back.sh)
tavlo_startup_failure(topology_missing "parse_Configuration"
  ${topologies}/missing.top ${back})
tavlo_startup_failure(topology_unparsable "parse_Configuration"
  ${topologies}/unparsable.top ${back})
tavlo_startup_failure(topology_cyclic "ParsedGraph not valid"
  ${topologies}/cyclic.top ${back})
tavlo_startup_failure(topology_not_connected "graph is not connected"
  ${topologies}/not_connected.top ${back})

# Other hosts: 127.0.0.2 and 127.0.0.3 through the remote-shell stand-in,
# with back-end arguments a shell would split or expand.
add_executable(remote_start_check remote_start_check.cpp)
add_executable(stranger stranger.cpp)
target_link_libraries(stranger PRIVATE tavlo_wire)
tavlo_e2e_test(NAME e2e_tree_remote_start
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/remote_start_test.sh ${front} ${back}
          $<TARGET_FILE:remote_start_check> ${topologies}/remote.top
  ENV ${commnode})

# Hosts that really are other machines: network namespaces (root only).
tavlo_e2e_test(NAME e2e_tree_netns
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_tree_test.sh ${CMAKE_CURRENT_SOURCE_DIR}/netns.sh
          ${front} ${back}
  ENV ${commnode})

# Without a back-end program every leaf is an internal-node process, and the
# front-end's topology holds the port of each (none is unknown).
tavlo_e2e_test(NAME e2e_tree_no_backend
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/no_backend_test.sh ${front} ${topologies}/default.top
  ENV ${commnode})

# Strangers on the front-end's port while its children start.
tavlo_e2e_test(NAME e2e_tree_strangers
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/strangers_test.sh ${front} ${back}
          $<TARGET_FILE:stranger> ${topologies}/flat4.top
  ENV ${commnode})

# A back-end killed: its parent notices, the next stream has one end point
# fewer and sums right, and the tree still comes down.
foreach(shape flat4 default)
  tavlo_e2e_test(NAME e2e_tree_backend_killed_${shape}
    COMMAND ${expect_result} 0 "Child.[0-9]+. failure detected" ${front} ${topologies}/${shape}.top ${back}
    ENV ${commnode} E2E_KILL_BACKEND=1 TAVLO_OUTPUT_LEVEL=3)
endforeach()

# The front-end killed: every other process of the tree finds no new parent
# and ends with status 255, all within the driver's grace period. Its orphans end themselves from their event-detection thread
# without joining the others, on purpose: no thread leak is reported.
if(TAVLO_SANITIZE STREQUAL "thread")
  set(deliberate_exit "TSAN_OPTIONS=halt_on_error=1:exitcode=66:report_thread_leaks=0")
endif()
tavlo_e2e_test(NAME e2e_tree_frontend_killed
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/frontend_killed_test.sh ${front} ${back}
          ${topologies}/default.top
  ENV ${commnode} ${deliberate_exit} GRACE 15)

# Every log in the test's own directory, none elsewhere.
tavlo_e2e_test(NAME e2e_tree_log_residue
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/log_residue_test.sh ${front} ${back}
          ${topologies}/default.top
  ENV ${commnode})
