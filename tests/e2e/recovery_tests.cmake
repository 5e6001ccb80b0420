# Internal processes killed in running trees, from e2e_kill_front and
# e2e_back: each kill on a fresh tree, one internal process in turn.

add_executable(e2e_kill_front e2e_kill_front.cpp)
target_link_libraries(e2e_kill_front PRIVATE tavlo tavlo_internal)
add_dependencies(e2e_kill_front tavlo_test_filter)
set(kill_front $<TARGET_FILE:e2e_kill_front>)
set(state_filter $<TARGET_FILE:tavlo_test_filter>)

foreach(kill 2x2:0 2x2:1 2x3:0 2x3:1 2x4:0 2x4:1 3x3:0 3x3:1 3x3:2 4x2:0 4x2:1 4x2:2 4x2:3
             4x4:0 4x4:1 4x4:2 4x4:3 nested:0 nested:1 nested:2)
  string(REPLACE ":" ";" parts ${kill})
  list(GET parts 0 shape)
  list(GET parts 1 index)
  tavlo_e2e_test(NAME e2e_kill_${shape}_${index}
    COMMAND ${kill_front} recover ${topologies}/kill_${shape}.top ${back} ${state_filter} ${index}
    ENV ${commnode})
endforeach()

# Without recovery the next sum counts the other subtrees.
tavlo_e2e_test(NAME e2e_kill_without_recovery
  COMMAND ${kill_front} norecovery ${topologies}/kill_3x3.top ${back} ${state_filter} 1 ENV ${commnode})

# 64 back-ends, two internal processes killed in turn: only with
# -DTAVLO_LONG_TESTS=ON, run by ctest -L long.
option(TAVLO_LONG_TESTS "Register the long e2e tests" OFF)
if(TAVLO_LONG_TESTS)
  tavlo_e2e_test(NAME e2e_kill_64_backends TIMEOUT 240
    COMMAND ${kill_front} recover ${topologies}/kill_8x8.top ${back} ${state_filter} 2 5 ENV ${commnode})
  set_tests_properties(e2e_kill_64_backends PROPERTIES LABELS long)
endif()

# The nested shape with every process in a network namespace of its own
# (root only): the victim has an internal process among its orphans.
tavlo_e2e_test(NAME e2e_kill_netns_nested
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/netns_kill_test.sh ${CMAKE_CURRENT_SOURCE_DIR}/netns.sh
          ${kill_front} ${back} ${state_filter} 0
  ENV ${commnode})
