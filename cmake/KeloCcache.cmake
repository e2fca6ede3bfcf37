# The compiler cache. Every build of this tree (each preset, the Windows cross build, the fuzz
# build) compiles through ccache when it is installed, into one cache outside the tree
# ($XDG_CACHE_HOME/kelo-ccache, else ~/.cache/kelo-ccache; KELO_CCACHE_DIR sets another), so that
# a fresh clone in any folder finds what an earlier clone of the same sources compiled: paths under
# the source tree are rewritten relative to the build folder (base_dir) and the working folder is
# left out of the hash (hash_dir=false); the hash of a header read by many compiles is kept by its
# inode (inode_cache). Paths under the source tree reach the compiler relative to the build
# folder, so they stand so in debug information and in test failures; the objects are otherwise
# the same as without the cache.
# -DKELO_CCACHE=OFF builds without it; a machine without ccache builds as before.
option(KELO_CCACHE "Compile through ccache when it is installed" ON)
set(KELO_CCACHE_MAX_SIZE "8G" CACHE STRING "Size limit of the compiler cache")

if(KELO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(KELO_CCACHE_PROGRAM ccache)
  find_program(KELO_ENV_PROGRAM env)
  if(KELO_CCACHE_PROGRAM AND KELO_ENV_PROGRAM)
    if(DEFINED ENV{KELO_CCACHE_DIR})
      set(kelo_ccache_dir "$ENV{KELO_CCACHE_DIR}")
    elseif(DEFINED ENV{XDG_CACHE_HOME})
      set(kelo_ccache_dir "$ENV{XDG_CACHE_HOME}/kelo-ccache")
    else()
      set(kelo_ccache_dir "$ENV{HOME}/.cache/kelo-ccache")
    endif()
    set(CMAKE_CXX_COMPILER_LAUNCHER
      ${KELO_ENV_PROGRAM}
      CCACHE_DIR=${kelo_ccache_dir}
      CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
      CCACHE_NOHASHDIR=1
      CCACHE_INODECACHE=1
      CCACHE_MAXSIZE=${KELO_CCACHE_MAX_SIZE}
      ${KELO_CCACHE_PROGRAM})
    message(STATUS "Compiler cache: ${KELO_CCACHE_PROGRAM} in ${kelo_ccache_dir}")
  endif()
endif()
