# How a folder of ours becomes a library, its tests and its place in the
# layer order.
#
# halvora_package(NAME <pkg> LAYER <n>
#                 [DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#                 [SOURCES ...] [EXCLUDE ...] [TESTING_DEPS ...] [TESTING_LIB <name>]
#                 [TEST_LABELS ...] [SANITIZE | SANITIZE_TESTS <stem>...]
#                 [RACE_TESTS <stem>...])
#
# The library halvora_<pkg> is every .cpp of the folder and of its plain
# subfolders (not testing/, web/ or a folder with its own CMakeLists.txt),
# minus the *_test.cpp files beside them, which become the test binary
# <pkg>_test; files given labels of their own (SANITIZE_TESTS, RACE_TESTS)
# share one binary per set of such labels, <pkg>_<labels>_test, so that a
# sanitizer build compiles only what it runs. The
# .cpp files of testing/ (but *_main.cpp, a program of its own) become
# halvora_<pkg>_testing (or TESTING_LIB), a helper library for this and
# higher packages' tests.
#
# A bare name in a DEPS list is one of our packages (base -> halvora_base);
# a name with "::" is an outside library. SANITIZE labels the package's
# tests "sanitize", so the AddressSanitizer build runs them; SANITIZE_TESTS
# does so for the named test files only. RACE_TESTS labels the named test
# files "race", for the ThreadSanitizer build.
#
# The layer rule is checked once every folder was read (halvora_check_layers):
# a target links only targets of a lower layer, a disk tool never reaches the
# drive's own packages, and the desktop app reaches the machine only through
# base, cmdrun and macos. A link added later with target_link_libraries is
# checked as well: the rule reads the targets' link lists, not the arguments.

set(HALVORA_DISK_TOOLS devclean appclean devtools sysclean startup dupes spacemap)
set(HALVORA_DISK_TOOL_FORBIDDEN db vfs gdrive tiering events)
set(HALVORA_APP_ALLOWED base cmdrun macos plist)

# A library's files are compiled a few at a time as one unit: each file
# alone spends most of its compile on the same standard and outside headers,
# read and instantiated again. A file that cannot share a unit (a name of
# its own clashing with another file's) sets SKIP_UNITY_BUILD_INCLUSION.
# -DHALVORA_UNITY_BUILD=OFF compiles file by file, to find such a clash or to
# rebuild one file quickly while editing.
option(HALVORA_UNITY_BUILD "Compile a library's files a few at a time as one unit" ON)
set(HALVORA_UNITY_BATCH 8 CACHE STRING "Files per unit of a unity build")
function(halvora_unity target)
  if(HALVORA_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HALVORA_UNITY_BATCH})
  endif()
endfunction()

# halvora_test(<name> SOURCES ... LIBS ... [LABELS ...]): one GoogleTest
# binary registered with CTest. The label "sanitize" puts it in the
# AddressSanitizer build, "race" in the ThreadSanitizer build.
function(halvora_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # A test's own code is compiled for a short build, not for speed: the code
  # it tests comes optimized from the libraries it links. Unoptimized, with
  # line tables only, a test file compiles in half the time, and the tests
  # are half of a build's compiling. (The sanitizer builds are unoptimized
  # already and keep their full debugging information.)
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${name} PRIVATE -O0 -g1)
  endif()
  # A folder of slow tests (daemons as processes) sets HALVORA_TEST_COST so
  # that they start before the quick ones (see halvora_schedule_tests).
  if(DEFINED HALVORA_TEST_COST)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES COST ${HALVORA_TEST_COST})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
  # The labels are set once the discovered tests are read: through the
  # discovery's own PROPERTIES a second label was taken for a property name
  # and dropped, and "sanitize race" ran under only one of the two.
  if(T_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
  if("sanitize" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY HALVORA_SANITIZE_TARGETS ${name})
  endif()
  if("race" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY HALVORA_RACE_TARGETS ${name})
  endif()
endfunction()

# Our package names become target names; outside libraries pass through.
function(_halvora_targets out)
  set(result "")
  foreach(d IN LISTS ARGN)
    if(d MATCHES "::" OR d MATCHES "^halvora_" OR d MATCHES "^\\$<")
      list(APPEND result ${d})
    else()
      list(APPEND result halvora_${d})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# halvora_layer(<target> PACKAGE <pkg> LAYER <n> [KIND app|disk-tool]):
# puts a target made by hand (a program, a helper library) under the rule.
function(halvora_layer target)
  cmake_parse_arguments(L "" "PACKAGE;LAYER;KIND" "" ${ARGN})
  if(NOT L_LAYER MATCHES "^[0-9]+$")
    message(FATAL_ERROR "halvora_layer(${target}): LAYER must be a number")
  endif()
  set_property(GLOBAL APPEND PROPERTY HALVORA_LAYERED_TARGETS ${target})
  set_property(GLOBAL PROPERTY HALVORA_LAYER_${target} ${L_LAYER})
  set_property(GLOBAL PROPERTY HALVORA_PACKAGE_${target} ${L_PACKAGE})
  set_property(GLOBAL PROPERTY HALVORA_KIND_${target} "${L_KIND}")
  set_property(GLOBAL PROPERTY HALVORA_DIR_${target} ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# The folders whose sources make up the package: the folder and its plain
# subfolders (server/http/, base/sync/), never node_modules or test helpers.
function(_halvora_source_dirs out)
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(c IN LISTS children)
    get_filename_component(leaf ${c} NAME)
    if(IS_DIRECTORY ${c} AND NOT leaf MATCHES "^(testing|web|webdist|e2e|node_modules)$"
       AND NOT EXISTS ${c}/CMakeLists.txt)
      list(APPEND dirs ${c})
    endif()
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

function(halvora_package)
  cmake_parse_arguments(P "SANITIZE" "NAME;LAYER;TESTING_LIB"
    "DEPS;PRIVATE_DEPS;TEST_DEPS;SOURCES;EXCLUDE;TESTING_DEPS;TEST_LABELS;SANITIZE_TESTS;RACE_TESTS" ${ARGN})
  if(NOT P_NAME OR NOT P_LAYER MATCHES "^[0-9]+$")
    message(FATAL_ERROR "halvora_package in ${CMAKE_CURRENT_SOURCE_DIR}: NAME and a numeric LAYER are required")
  endif()
  set(lib halvora_${P_NAME})
  set(kind "")
  if(P_NAME IN_LIST HALVORA_DISK_TOOLS)
    set(kind disk-tool)
  endif()
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${CMAKE_SOURCE_DIR}/Halvora/" app_pos)
  if(app_pos EQUAL 0)
    set(kind app)
  endif()

  _halvora_source_dirs(dirs)
  set(sources "")
  set(tests "")
  foreach(d IN LISTS dirs)
    file(GLOB found CONFIGURE_DEPENDS ${d}/*.cpp)
    foreach(f IN LISTS found)
      get_filename_component(leaf ${f} NAME)
      if(leaf IN_LIST P_EXCLUDE)
        continue()
      elseif(leaf MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      else()
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  if(P_SOURCES)
    set(sources ${P_SOURCES})
  endif()
  list(SORT sources)
  list(SORT tests)

  _halvora_targets(deps ${P_DEPS})
  _halvora_targets(private_deps ${P_PRIVATE_DEPS})
  _halvora_targets(test_deps ${P_TEST_DEPS})
  _halvora_targets(testing_deps ${P_TESTING_DEPS})

  if(sources)
    add_library(${lib} ${sources})
    target_link_libraries(${lib} PUBLIC ${deps} PRIVATE ${private_deps})
    halvora_unity(${lib})
  else()
    # Header-only: its users still get its dependencies.
    add_library(${lib} INTERFACE)
    target_link_libraries(${lib} INTERFACE ${deps})
  endif()
  halvora_layer(${lib} PACKAGE ${P_NAME} LAYER ${P_LAYER} KIND "${kind}")

  file(GLOB testing_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  # A *_main.cpp there is a program of its own (a fixture server), not a helper.
  list(FILTER testing_sources EXCLUDE REGEX "_main\\.cpp$")
  if(testing_sources)
    set(testing_lib halvora_${P_NAME}_testing)
    if(P_TESTING_LIB)
      set(testing_lib halvora_${P_TESTING_LIB})
    endif()
    add_library(${testing_lib} STATIC ${testing_sources})
    target_link_libraries(${testing_lib} PUBLIC ${lib} ${testing_deps})
    halvora_layer(${testing_lib} PACKAGE ${P_NAME} LAYER ${P_LAYER} KIND "${kind}")
    list(PREPEND test_deps ${testing_lib})
  endif()

  set(test_targets "")
  set(test_libs ${lib} ${test_deps})
  set(base_labels ${P_TEST_LABELS})
  if(P_SANITIZE)
    list(APPEND base_labels sanitize)
  endif()
  set(groups "")
  foreach(t IN LISTS tests)
    get_filename_component(stem ${t} NAME_WE)
    set(extra "")
    if(stem IN_LIST P_SANITIZE_TESTS AND NOT "sanitize" IN_LIST base_labels)
      list(APPEND extra sanitize)
    endif()
    if(stem IN_LIST P_RACE_TESTS AND NOT "race" IN_LIST base_labels)
      list(APPEND extra race)
    endif()
    list(SORT extra)
    string(JOIN "_" key ${extra})
    if(key STREQUAL "")
      set(key test)
    else()
      set(key ${key}_test)
    endif()
    if(NOT key IN_LIST groups)
      list(APPEND groups ${key})
      set(labels_${key} ${base_labels} ${extra})
    endif()
    list(APPEND files_${key} ${t})
  endforeach()
  foreach(key IN LISTS groups)
    set(name ${P_NAME}_${key})
    halvora_test(${name} SOURCES ${files_${key}} LIBS ${test_libs} LABELS ${labels_${key}})
    halvora_unity(${name})
    halvora_layer(${name} PACKAGE ${P_NAME} LAYER ${P_LAYER} KIND "${kind}")
    list(APPEND test_targets ${name})
  endforeach()
  # For a package file that adds to its tests (definitions, extra links).
  set(HALVORA_PACKAGE_TESTS ${test_targets} PARENT_SCOPE)
endfunction()

# The direct links of a target, as target names.
function(_halvora_direct_links target out)
  get_target_property(type ${target} TYPE)
  set(links "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(l ${target} LINK_LIBRARIES)
    if(l)
      list(APPEND links ${l})
    endif()
  endif()
  get_target_property(l ${target} INTERFACE_LINK_LIBRARIES)
  if(l)
    list(APPEND links ${l})
  endif()
  set(result "")
  foreach(x IN LISTS links)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" x "${x}")
    if(TARGET ${x})
      list(APPEND result ${x})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Every package a target reaches through its links, itself excluded.
function(_halvora_reached target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    _halvora_direct_links(${t} links)
    foreach(x IN LISTS links)
      if(NOT x IN_LIST seen)
        list(APPEND seen ${x})
        list(APPEND todo ${x})
      endif()
    endforeach()
  endwhile()
  set(packages "")
  foreach(x IN LISTS seen)
    get_property(p GLOBAL PROPERTY HALVORA_PACKAGE_${x})
    if(p)
      list(APPEND packages ${p})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES packages)
  set(${out} ${packages} PARENT_SCOPE)
endfunction()

# Run once at the end of the top-level CMakeLists.txt, when every target
# exists; writes the table the include check reads.
function(halvora_check_layers)
  get_property(targets GLOBAL PROPERTY HALVORA_LAYERED_TARGETS)
  set(errors "")
  list(JOIN HALVORA_DISK_TOOL_FORBIDDEN " " forbidden_text)
  list(JOIN HALVORA_APP_ALLOWED " " allowed_text)
  set(table "# disk-tool-forbidden ${forbidden_text}\n# app-allowed ${allowed_text}\n")
  foreach(t IN LISTS targets)
    get_property(layer GLOBAL PROPERTY HALVORA_LAYER_${t})
    get_property(pkg GLOBAL PROPERTY HALVORA_PACKAGE_${t})
    get_property(kind GLOBAL PROPERTY HALVORA_KIND_${t})
    _halvora_direct_links(${t} links)
    foreach(x IN LISTS links)
      get_property(xlayer GLOBAL PROPERTY HALVORA_LAYER_${x})
      get_property(xpkg GLOBAL PROPERTY HALVORA_PACKAGE_${x})
      if("${xlayer}" STREQUAL "" OR "${xpkg}" STREQUAL "${pkg}")
        continue()
      endif()
      if(NOT xlayer LESS layer)
        string(APPEND errors "  ${t} (${pkg}, layer ${layer}) links ${x} (${xpkg}, layer ${xlayer}): "
          "a package links only lower layers\n")
      endif()
    endforeach()
    _halvora_reached(${t} reached)
    if(kind STREQUAL "disk-tool")
      foreach(x IN LISTS reached)
        if(x IN_LIST HALVORA_DISK_TOOL_FORBIDDEN)
          string(APPEND errors "  ${t} (disk tool ${pkg}) reaches ${x}: a disk tool is handed the drive's "
            "data and never links ${forbidden_text}\n")
        endif()
      endforeach()
    elseif(kind STREQUAL "app")
      foreach(x IN LISTS reached)
        get_property(xkind GLOBAL PROPERTY HALVORA_KIND_halvora_${x})
        if(NOT x IN_LIST HALVORA_APP_ALLOWED AND NOT xkind STREQUAL "app")
          string(APPEND errors "  ${t} (desktop app ${pkg}) reaches ${x}: the app links only "
            "${allowed_text} and talks to the daemon over HTTP\n")
        endif()
      endforeach()
    endif()
    get_property(dir GLOBAL PROPERTY HALVORA_DIR_${t})
    file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${dir})
    list(JOIN reached "," reached_text)
    if(kind STREQUAL "")
      set(kind "-")
    endif()
    string(APPEND table "${t} ${pkg} ${layer} ${kind} ${dir} ${reached_text}\n")
  endforeach()
  if(errors)
    message(FATAL_ERROR "Layer rule broken (README, \"Where things live\"):\n${errors}")
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/halvora_layers.txt "${table}")
endfunction()

# How CTest packs the suite onto a few cores. Most tests spend their time
# waiting (for a daemon, a mount, a timer), so `make test` runs more tests
# at once than there are cores; a test in Chromium or the desktop app keeps
# a browser, a daemon and node busy and counts as two. A clean clone has no
# times from a last run, so a test given a long time-out is taken for a long
# one and started first, rather than last where it would end the run alone.
# A folder that adds tests with add_test asks for this at its end:
#   cmake_language(DEFER CALL halvora_schedule_tests)
function(halvora_schedule_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} LABELS labels)
    get_test_property(${t} TIMEOUT timeout)
    get_test_property(${t} COST cost)
    get_test_property(${t} PROCESSORS processors)
    if("browser" IN_LIST labels AND NOT processors)
      set_tests_properties(${t} PROPERTIES PROCESSORS 2)
    endif()
    if(timeout AND NOT cost)
      set_tests_properties(${t} PROPERTIES COST ${timeout})
    endif()
  endforeach()
endfunction()
