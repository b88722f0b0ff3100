# The task iterator (src/platform/posix/task_iterator.bpf.c): a BPF program
# compiled with clang for the BPF target, against a vmlinux.h that bpftool
# writes from the build machine's kernel types, and relocated by libbpf to
# the running kernel's layout when `sorvikctl census install` loads it. The
# program rides inside sorvikctl as a libbpf skeleton. Without clang,
# bpftool, libbpf or the kernel's BTF at build time the tool is built
# without it, its census command says so, and the library, which only ever
# reads the pinned file, walks /proc.
if(WIN32)
  set(SORVIK_TASK_ITERATOR_BUILT OFF)
  return()
endif()
set(SORVIK_KERNEL_BTF /sys/kernel/btf/vmlinux CACHE FILEPATH "The kernel types the task iterator is compiled against")
find_program(SORVIK_BPF_CLANG NAMES clang clang-14)
find_program(SORVIK_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(LIBBPF QUIET IMPORTED_TARGET libbpf)
endif()
set(SORVIK_TASK_ITERATOR_BUILT OFF)
if(SORVIK_BPF_CLANG AND SORVIK_BPFTOOL AND LIBBPF_FOUND AND EXISTS "${SORVIK_KERNEL_BTF}")
  set(SORVIK_TASK_ITERATOR_BUILT ON)
else()
  message(STATUS "The task iterator is not built: it needs clang, bpftool, libbpf (Debian: clang bpftool "
                 "libbpf-dev) and ${SORVIK_KERNEL_BTF}")
  return()
endif()

# sorvik_bpf_skeleton(TARGET SOURCE NAME): the BPF program SOURCE compiled,
# its debug information left out (bpftool's link keeps the types libbpf
# relocates by), and its skeleton NAME.skel.h, which TARGET includes.
# The kernel's types are written once in each directory that compiles one.
function(sorvik_bpf_skeleton target source name)
  set(bpf_dir ${CMAKE_CURRENT_BINARY_DIR}/bpf)
  set(object ${bpf_dir}/${name}.bpf.o)
  set(skeleton ${bpf_dir}/${name}.skel.h)
  get_directory_property(types_written SORVIK_VMLINUX_H)
  if(NOT types_written)
    file(MAKE_DIRECTORY ${bpf_dir})
    add_custom_command(OUTPUT ${bpf_dir}/vmlinux.h
      COMMAND sh -c "\"$0\" btf dump file \"$1\" format c >\"$2.tmp\" && mv \"$2.tmp\" \"$2\""
              ${SORVIK_BPFTOOL} ${SORVIK_KERNEL_BTF} ${bpf_dir}/vmlinux.h
      VERBATIM)
    set_directory_properties(PROPERTIES SORVIK_VMLINUX_H ON)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
    set(arch x86)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(arch arm64)
  else()
    set(arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  add_custom_command(OUTPUT ${skeleton}
    COMMAND ${SORVIK_BPF_CLANG} -g -O2 -target bpf -D__TARGET_ARCH_${arch} -I${bpf_dir}
            -I${PROJECT_SOURCE_DIR}/src/platform/posix -c ${source} -o ${object}.debug
    COMMAND ${SORVIK_BPFTOOL} gen object ${object} ${object}.debug
    COMMAND sh -c "\"$0\" gen skeleton \"$1\" name \"$2\" >\"$3.tmp\" && mv \"$3.tmp\" \"$3\""
            ${SORVIK_BPFTOOL} ${object} ${name} ${skeleton}
    DEPENDS ${source} ${bpf_dir}/vmlinux.h ${PROJECT_SOURCE_DIR}/src/platform/posix/task_records.h
    VERBATIM)
  target_sources(${target} PRIVATE ${skeleton})
  target_include_directories(${target} PRIVATE ${bpf_dir})
  target_link_libraries(${target} PUBLIC PkgConfig::LIBBPF)
endfunction()
