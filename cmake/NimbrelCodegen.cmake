# Code generation. Generators live in codegen/ (Python 3, standard library only) and read the
# Khronos registries and codegen/data/; their output goes into the build tree.
#
#   nimbrel_generate_sources(TARGET <target> GENERATOR <script in codegen/> SUBDIR <dir>
#                            OUTPUTS <file names...> [INPUTS <files...>] [ARGS <args...>])
#
# Runs the generator with ARGS plus "--out-dir <generated>/<SUBDIR> --include-prefix <SUBDIR>",
# adds the outputs to TARGET's sources and the generated include root to its public include
# directories, so generated headers are included as "<SUBDIR>/<file>" like checked-in ones.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(NIMBREL_GL_REGISTRY "/usr/share/khronos-api/gl.xml" CACHE FILEPATH
    "Khronos GL registry (Debian package khronos-api)")
set(NIMBREL_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")

function(nimbrel_generate_sources)
  cmake_parse_arguments(G "" "TARGET;GENERATOR;SUBDIR" "OUTPUTS;INPUTS;ARGS" ${ARGN})
  if(NOT G_TARGET OR NOT G_GENERATOR OR NOT G_SUBDIR OR NOT G_OUTPUTS)
    message(FATAL_ERROR "nimbrel_generate_sources needs TARGET, GENERATOR, SUBDIR and OUTPUTS")
  endif()
  set(out_dir "${NIMBREL_GENERATED_DIR}/${G_SUBDIR}")
  list(TRANSFORM G_OUTPUTS PREPEND "${out_dir}/" OUTPUT_VARIABLE outputs)
  file(GLOB framework CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/codegen/*.py")
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND Python3::Interpreter "${PROJECT_SOURCE_DIR}/codegen/${G_GENERATOR}" ${G_ARGS}
            --out-dir "${out_dir}" --include-prefix "${G_SUBDIR}"
    DEPENDS ${framework} ${G_INPUTS}
    COMMENT "Generating ${G_OUTPUTS}"
    VERBATIM)
  target_sources(${G_TARGET} PRIVATE ${outputs})
  target_include_directories(${G_TARGET} PUBLIC "${NIMBREL_GENERATED_DIR}")
endfunction()
