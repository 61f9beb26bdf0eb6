"""A first look at kovadb: time the distance kernels the vector index is built on."""

import kovadb


def main() -> None:
    dim, n_vectors, n_iterations = 768, 2000, 20
    print(f"distance micro-benchmarks: dim={dim}, {n_vectors} vectors, {n_iterations} passes")
    for name in (
        "_bench_fp32_decomposed",
        "_bench_sq8_decomposed",
        "_bench_sq8_via_closure",
        "_bench_sq8_via_storage",
    ):
        ns = getattr(kovadb, name)(dim, n_vectors, n_iterations)
        print(f"  {name:24s} {ns:8.1f} ns per call")


if __name__ == "__main__":
    main()
