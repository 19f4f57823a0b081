#!/bin/sh
# The compiler launcher in front of ccache: ccache uses a precompiled header
# (and caches the files that include one) only when it may be sloppy about
# the header's #defines and time macros. Adds that to the caller's sloppiness.
CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
export CCACHE_SLOPPINESS
exec "$@"
