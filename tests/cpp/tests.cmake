# Engine test executables, each linked with the components it exercises.
set(_core tarn_core tarn_search ${TARN_KERNEL_TARGETS} tarn_serialize)
vorn_test(test_core tests/cpp/test_core.cpp ${_core})
vorn_test(test_id_map tests/cpp/test_id_map.cpp ${_core})
vorn_test(test_flat tests/cpp/test_flat_index.cpp tarn_flat ${_core})
vorn_test(test_kmeans tests/cpp/test_kmeans.cpp tarn_quant ${_core})
vorn_test(test_pq tests/cpp/test_pq_codebook.cpp tarn_quant ${_core})
vorn_test(test_ivf tests/cpp/test_ivf_index.cpp tarn_ivf tarn_quant ${_core})
vorn_test(test_ivf_search tests/cpp/test_ivf_search.cpp tarn_ivf tarn_quant ${_core})
# The scalar quantizer and IVFIndex over it: scoring, batches, files.
vorn_test(test_ivf_sq tests/cpp/test_ivf_sq.cpp tarn_ivf tarn_quant ${_core})
vorn_test(test_refine tests/cpp/test_refine_index.cpp tarn_refine tarn_hnsw tarn_ivf tarn_quant tarn_flat tarn_io ${_core})
vorn_test(test_index_io tests/cpp/test_index_io.cpp tarn_io tarn_refine tarn_hnsw tarn_ivf tarn_quant tarn_flat ${_core})
vorn_test(test_lock_chain tests/cpp/test_lock_chain.cpp tarn_refine tarn_hnsw tarn_ivf tarn_quant tarn_flat tarn_io ${_core})
target_include_directories(test_lock_chain PRIVATE ${PROJECT_SOURCE_DIR}/python)
# Reliability: damaged and hostile files, and concurrent use of one index.
set(_all_engine tarn_io tarn_refine tarn_hnsw tarn_ivf tarn_quant tarn_flat ${_core})
vorn_test(test_corruption tests/cpp/test_corruption.cpp ${_all_engine})
vorn_test(test_load_regressions tests/cpp/test_load_regressions.cpp ${_all_engine})
vorn_test(test_compact_get tests/cpp/test_compact_get.cpp ${_all_engine})
vorn_test(test_concurrency tests/cpp/test_concurrency.cpp ${_all_engine})
# Progress reports and stopping long calls through them.
vorn_test(test_progress tests/cpp/test_progress.cpp ${_all_engine})
# Adds of one row at a time: every index kind's storage grows geometrically.
vorn_test(test_storage_growth tests/cpp/test_storage_growth.cpp ${_all_engine})
target_include_directories(test_concurrency PRIVATE ${PROJECT_SOURCE_DIR}/python)
# The available-memory figure the Python layer checks batch results against.
vorn_test(test_memory_limit tests/cpp/test_memory_limit.cpp ${_core})
target_include_directories(test_memory_limit PRIVATE ${PROJECT_SOURCE_DIR}/python)
# Filtered search: slot filters and the filtered answers of every index kind.
vorn_test(test_filter tests/cpp/test_filter.cpp ${_all_engine})
# Inner-product and cosine metrics: kernels, exact answers, files.
vorn_test(test_metrics tests/cpp/test_metrics.cpp ${_all_engine})
# The inner-product and cosine metrics of the inverted-file index.
vorn_test(test_ivf_metrics tests/cpp/test_ivf_metrics.cpp tarn_ivf tarn_quant ${_core})
# The graph index: recall, determinism, concurrent and interrupted adds,
# removal and compaction, filtered search, files and memory.
vorn_test(test_hnsw tests/cpp/test_hnsw.cpp ${_all_engine})
vorn_test(test_hnsw_files tests/cpp/test_hnsw_files.cpp ${_all_engine})
# Probe selection of the inverted-file index against an exhaustive one.
vorn_test(test_ivf_probes tests/cpp/test_ivf_probes.cpp ${_all_engine})
# Indexes over memory-mapped files: answers, refusals, lifetime.
vorn_test(test_mmap tests/cpp/test_mmap.cpp ${_all_engine})
# The kernel variants (AVX2, NEON, portable) against each other.
vorn_test(test_kernel_variants tests/cpp/test_kernel_variants.cpp ${_core})
