# Identical floating-point evaluation on every path (fast and reference versions,
# scalar and vector kernels, sequential and parallel updates): no contraction of a
# multiply and an add into one fused operation. The engine links it, and so does every
# test or benchmark that compiles engine sources itself.
add_library(movo_float_exact INTERFACE)
target_compile_options(movo_float_exact INTERFACE -ffp-contract=off)
