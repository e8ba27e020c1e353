# The layers, lowest first. A layer includes and links only its own and lower layers:
# scripts/check_layers.py reads this list for the include check.
set(VELTRA_LAYERS vlib utils datafolder config crypto devices pools mining watching maker api instance cli app)

# veltra_layer(NAME DIRS dir... DEPS target... [EXCLUDE file...])
# Builds one static library from the *.cc files of the given folders. A layer
# without sources yet becomes an interface library so its dependents still link.
# A layer among DEPS must be lower than NAME. With the tests on, NAME_linkcheck links the whole
# library against its DEPS alone, so a call into a higher layer fails at link time.
function(veltra_layer name)
    cmake_parse_arguments(L "" "" "DIRS;DEPS;EXCLUDE" ${ARGN})
    list(FIND VELTRA_LAYERS ${name} own)
    if(own EQUAL -1)
        message(FATAL_ERROR "veltra_layer: ${name} is not in VELTRA_LAYERS")
    endif()
    foreach(dep IN LISTS L_DEPS)
        list(FIND VELTRA_LAYERS ${dep} below)
        if(below GREATER_EQUAL own)
            message(FATAL_ERROR "veltra_layer: ${name} may not link ${dep}, a layer not below it")
        endif()
    endforeach()
    set(sources "")
    foreach(dir IN LISTS L_DIRS)
        file(GLOB found CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cc ${PROJECT_SOURCE_DIR}/${dir}/*.c)
        list(APPEND sources ${found})
    endforeach()
    foreach(skip IN LISTS L_EXCLUDE)
        list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/${skip})
    endforeach()
    if(sources)
        add_library(${name} STATIC ${sources})
        # In the checks' builds, a batch of sources at a time as the test programs are (see
        # veltra_tests): the file-local names of a layer's sources share a translation unit, so keep
        # them unique in the layer. The package's build compiles each source alone, as shipped.
        if(VELTRA_UNITY AND (VELTRA_TESTS OR VELTRA_BENCH OR VELTRA_FUZZ))
            set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELTRA_UNITY_BATCH})
        endif()
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} PUBLIC ${L_DEPS})
        if(VELTRA_TESTS)
            # Every object of the layer, not only those a program pulls in, must find its symbols below.
            add_executable(${name}_linkcheck ${PROJECT_SOURCE_DIR}/cmake/linkcheck.cc)
            target_link_libraries(${name}_linkcheck PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
        endif()
    else()
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${name} INTERFACE ${L_DEPS})
    endif()
endfunction()

# veltra_tests(LAYER [LIBS target...] [ENV VAR=value...] [EXCLUDE regex...] [FILTER gtest-filter])
# One GoogleTest executable per layer from tests/<layer>/**/*_test.cc, registered with CTest.
# Files matching an EXCLUDE regex stay out (e.g. a folder the layer's CMakeLists builds itself); FILTER
# registers only the tests it matches (e.g. "-Interop.*" for tests a script of their own runs).
# Sanitizer reports halt the test.
function(veltra_tests layer)
    cmake_parse_arguments(T "" "FILTER" "LIBS;ENV;EXCLUDE" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
    if(NOT sources)
        return()
    endif()
    file(GLOB_RECURSE helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
    foreach(pattern IN LISTS T_EXCLUDE)
        list(FILTER sources EXCLUDE REGEX "${pattern}")
        list(FILTER helpers EXCLUDE REGEX "${pattern}")
    endforeach()
    set(exe ${layer}_tests)
    add_executable(${exe} ${helpers})
    # Compiled a batch of sources at a time (VELTRA_UNITY): each test source parses GoogleTest, gmock and
    # most of its layer's headers again, which costs more than its own code. A source's file-local names
    # therefore share one translation unit with its batch's others: keep them unique in the program.
    # gcc then takes a test's fixture holding a file-local type for a header's (-Wsubobject-linkage).
    set_target_properties(${exe} PROPERTIES UNITY_BUILD ${VELTRA_UNITY} UNITY_BUILD_BATCH_SIZE ${VELTRA_UNITY_BATCH})
    if(VELTRA_UNITY)
        target_compile_options(${exe} PRIVATE "$<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>")
    endif()
    target_link_libraries(${exe} PRIVATE ${layer} testsupport ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    # gcc 12 at -O3 takes std::string concatenation ("x" + s), which tests use everywhere, for an
    # overlapping copy (-Wrestrict) and a small string's inlined buffer for uninitialised
    # (-Wmaybe-uninitialized): known false alarms of gcc's, so off in the test programs built by gcc.
    target_compile_options(${exe} PRIVATE "$<$<CXX_COMPILER_ID:GNU>:-Wno-restrict;-Wno-maybe-uninitialized>")
    target_compile_definitions(${exe} PRIVATE
        VELTRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VELTRA_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
        VELTRA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(filter "")
    if(T_FILTER)
        set(filter TEST_FILTER "${T_FILTER}")
    endif()
    gtest_discover_tests(${exe} ${filter}
        DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "${VELTRA_TEST_ENV};${T_ENV}" TIMEOUT 300)
endfunction()
