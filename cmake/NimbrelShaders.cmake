# Shaders. GLSL 4.50 sources sit beside the code that uses them and are compiled at build time
# to SPIR-V 1.0, checked by the SPIR-V validator and written into the build tree as uint32 arrays.
#
#   nimbrel_add_shaders(TARGET <target> SOURCES <shader files...> [SUBDIR <dir>])
#
# Each source "<dir>/<name>.<stage>" (stage: vert, frag, comp, ...) becomes the header
# "<SUBDIR>/<name>_<stage>.spv.h" in the generated include root, declaring
#   const uint32_t <name>_<stage>[] = {...};
# SUBDIR defaults to the source's directory relative to the project root, so the header is
# included like a checked-in one, e.g. "stream-servers/vulkan/Compositor_frag.spv.h".
#
# One source compiles into several variants with
#   nimbrel_add_shaders(TARGET <target> SOURCES <one file> NAME <var> [DEFINES A=1 B ...]
#                       [TARGET_ENV vulkan1.1] [SUBDIR <dir>])
# giving "<SUBDIR>/<var>.spv.h" declaring `const uint32_t <var>[]`, compiled with -D per define.
# TARGET_ENV (default vulkan1.0) is the environment of both the compiler and the validator;
# DEPENDS lists files the sources include.
find_program(NIMBREL_GLSLANG glslangValidator REQUIRED)
find_program(NIMBREL_SPIRV_VAL spirv-val REQUIRED)
if(NOT DEFINED NIMBREL_GENERATED_DIR)
  set(NIMBREL_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
endif()

function(nimbrel_add_shaders)
  cmake_parse_arguments(S "" "TARGET;SUBDIR;NAME;TARGET_ENV" "SOURCES;DEFINES;DEPENDS" ${ARGN})
  if(NOT S_TARGET OR NOT S_SOURCES)
    message(FATAL_ERROR "nimbrel_add_shaders needs TARGET and SOURCES")
  endif()
  list(LENGTH S_SOURCES source_count)
  if(S_NAME AND NOT source_count EQUAL 1)
    message(FATAL_ERROR "nimbrel_add_shaders: NAME names the variant of one source")
  endif()
  if(NOT S_TARGET_ENV)
    set(S_TARGET_ENV vulkan1.0)
  endif()
  set(define_flags)
  foreach(d IN LISTS S_DEFINES)
    list(APPEND define_flags "-D${d}")
  endforeach()
  set(headers)
  foreach(src IN LISTS S_SOURCES)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(name "${abs}" NAME_WE)
    get_filename_component(ext "${abs}" LAST_EXT)
    string(SUBSTRING "${ext}" 1 -1 stage)
    if(S_SUBDIR)
      set(subdir "${S_SUBDIR}")
    else()
      get_filename_component(dir "${abs}" DIRECTORY)
      file(RELATIVE_PATH subdir "${PROJECT_SOURCE_DIR}" "${dir}")
    endif()
    if(S_NAME)
      set(var "${S_NAME}")
    else()
      set(var "${name}_${stage}")
    endif()
    set(out_dir "${NIMBREL_GENERATED_DIR}/${subdir}")
    set(header "${out_dir}/${var}.spv.h")
    set(spv "${out_dir}/${var}.spv")
    add_custom_command(
      OUTPUT "${header}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${out_dir}"
      # The binary for the validator, then the same module as a C array of uint32 words.
      COMMAND "${NIMBREL_GLSLANG}" -V --target-env ${S_TARGET_ENV} -S ${stage} ${define_flags}
              -o "${spv}" "${abs}"
      COMMAND "${NIMBREL_SPIRV_VAL}" --target-env ${S_TARGET_ENV} "${spv}"
      COMMAND "${NIMBREL_GLSLANG}" -V --target-env ${S_TARGET_ENV} -S ${stage} ${define_flags}
              --vn ${var} -o "${header}" "${abs}"
      DEPENDS "${abs}" ${S_DEPENDS}
      COMMENT "Compiling shader ${subdir}/${var}"
      VERBATIM)
    list(APPEND headers "${header}")
  endforeach()
  target_sources(${S_TARGET} PRIVATE ${headers})
  target_include_directories(${S_TARGET} PUBLIC "${NIMBREL_GENERATED_DIR}")
endfunction()
