# Engine test executables, each linked with the components it exercises.
set(_core tarn_core)
vorn_test(test_core tests/cpp/test_core.cpp ${_core})
vorn_test(test_flat tests/cpp/test_flat_index.cpp tarn_flat ${_core})
vorn_test(test_kmeans tests/cpp/test_kmeans.cpp tarn_kmeans ${_core})
vorn_test(test_pq tests/cpp/test_pq_codebook.cpp tarn_pq tarn_kmeans ${_core})
vorn_test(test_ivf tests/cpp/test_ivf_index.cpp tarn_ivf tarn_pq tarn_kmeans ${_core})
vorn_test(test_refine tests/cpp/test_refine_index.cpp tarn_refine tarn_ivf tarn_pq tarn_kmeans tarn_flat tarn_io ${_core})
vorn_test(test_index_io tests/cpp/test_index_io.cpp tarn_io tarn_refine tarn_ivf tarn_pq tarn_kmeans tarn_flat ${_core})
