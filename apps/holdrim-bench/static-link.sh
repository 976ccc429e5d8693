#!/bin/sh
# Link launcher of the static holdrim-bench: runs the link command it is given, with every shared library
# named by path replaced by the static archive beside it (libcrypto.so -> libcrypto.a). A library without
# an archive is left as it is, so the linker reports it.
cmd=$1
shift
for arg in "$@"; do
  case "$arg" in
    *.so)
      archive="${arg%.so}.a"
      if [ -f "$archive" ]; then arg=$archive; fi
      ;;
  esac
  set -- "$@" "$arg"
  shift
done
exec "$cmd" "$@"
