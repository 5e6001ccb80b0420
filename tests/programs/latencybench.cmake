# The micro-benchmark: latencybench_front with its back-end, run on small
# trees in CI (the figures are never checked; scripts/bench.sh takes them).

add_library(bench_timer STATIC ${CMAKE_CURRENT_LIST_DIR}/timer.cpp)
target_include_directories(bench_timer PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                           PRIVATE ${PROJECT_SOURCE_DIR}/zeplo/include)

add_executable(latencybench_front latencybench_front.cpp)
target_link_libraries(latencybench_front PRIVATE tavlo bench_timer)
target_include_directories(latencybench_front PRIVATE ${PROJECT_SOURCE_DIR}/zeplo/include)
add_executable(latencybench_back latencybench_back.cpp)
target_link_libraries(latencybench_back PRIVATE tavlo)
target_include_directories(latencybench_back PRIVATE ${PROJECT_SOURCE_DIR}/zeplo/include)
# The same back-end on the lightweight library only (the assertion macro is
# a header of its own).
add_executable(latencybench_back_lw latencybench_back_lw.cpp)
target_link_libraries(latencybench_back_lw PRIVATE tavlo_lw)
target_include_directories(latencybench_back_lw PRIVATE ${PROJECT_SOURCE_DIR}/zeplo/include)
add_executable(latencybench_probe latencybench_probe.cpp)
target_link_libraries(latencybench_probe PRIVATE tavlo)

target_sources(bench_time_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/timer.cpp)
target_include_directories(bench_time_test PRIVATE ${CMAKE_CURRENT_LIST_DIR})

set(bench_check ${CMAKE_CURRENT_LIST_DIR}/latencybench_test.sh)
set(bench_front $<TARGET_FILE:latencybench_front>)
set(bench_topologies ${PROJECT_SOURCE_DIR}/tests/e2e/topologies)
set(bench_commnode TVL_COMM_PATH=$<TARGET_FILE:tavlo_commnode>)

# Four trees of 4 back-ends: flat and two internal processes of two, here
# and on 127.0.0.2/127.0.0.3 through the remote-shell stand-in (the count
# of remote starts follows each name).
set(bench_trees flat4:0 two_level4:0 remote_flat4:4 remote_two_level4:6)
# Each back-end kind the benchmark runs against.
set(bench_backs latencybench_back latencybench_back_lw)

foreach(back ${bench_backs})
  foreach(tree ${bench_trees})
    string(REPLACE ":" ";" tree ${tree})
    list(GET tree 0 shape)
    list(GET tree 1 starts)
    tavlo_e2e_test(NAME ${back}_${shape}
      COMMAND ${bench_check} run 100 100 ${starts} ${bench_front} $<TARGET_FILE:${back}>
              ${bench_topologies}/${shape}.top
      ENV ${bench_commnode} TIMEOUT 120)
  endforeach()
  # Experiments of no iterations print 0 for their average and throughput.
  tavlo_e2e_test(NAME ${back}_no_iterations
    COMMAND ${bench_check} run 0 0 0 ${bench_front} $<TARGET_FILE:${back}>
            ${bench_topologies}/flat4.top
    ENV ${bench_commnode} TIMEOUT 120)
  # Round trips ended by the go-away, or by a tag of no phase: no throughput
  # phase runs, and every back-end ends with 0.
  tavlo_e2e_test(NAME ${back}_goaway_first
    COMMAND ${bench_check} early_end $<TARGET_FILE:latencybench_probe> $<TARGET_FILE:${back}>
            ${bench_topologies}/flat4.top 100
    ENV ${bench_commnode} TIMEOUT 120)
  tavlo_e2e_test(NAME ${back}_unknown_tag_first
    COMMAND ${bench_check} early_end $<TARGET_FILE:latencybench_probe> $<TARGET_FILE:${back}>
            ${bench_topologies}/flat4.top 105 106
    ENV ${bench_commnode} TIMEOUT 120)
  # Started by hand without the five trailing arguments.
  foreach(args "" "a b c d")
    string(REPLACE " " ";" arg_list "${args}")
    list(LENGTH arg_list count)
    tavlo_e2e_test(NAME ${back}_${count}_arguments
      COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/expect_result.sh 255 "Not enough args"
              $<TARGET_FILE:${back}> ${arg_list}
      TIMEOUT 20)
  endforeach()
endforeach()

# Wrong argument counts, and counts that "%d" cannot carry, before any tree
# starts.
set(bench_back_exe $<TARGET_FILE:latencybench_back>)
set(bench_usage_cases
  "none:"
  "three:1|1|${bench_topologies}/flat4.top"
  "five:1|1|${bench_topologies}/flat4.top|${bench_back_exe}|extra"
  "roundtrips_too_many:2147483648|1|${bench_topologies}/flat4.top|${bench_back_exe}"
  "reductions_too_many:1|2147483648|${bench_topologies}/flat4.top|${bench_back_exe}"
  "reductions_negative:1|-1|${bench_topologies}/flat4.top|${bench_back_exe}")
foreach(case ${bench_usage_cases})
  string(FIND "${case}" ":" colon)
  string(SUBSTRING "${case}" 0 ${colon} name)
  math(EXPR rest "${colon} + 1")
  string(SUBSTRING "${case}" ${rest} -1 args)
  string(REPLACE "|" ";" args "${args}")
  tavlo_e2e_test(NAME latencybench_usage_${name}
    COMMAND ${bench_check} usage ${bench_front} ${args}
    ENV ${bench_commnode} TIMEOUT 20)
endforeach()
