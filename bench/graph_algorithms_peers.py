"""PageRank, sampled betweenness and Louvain in igraph and networkx, on the random graph that
graph_algorithms_bench builds through the engine: splitmix64 from seed 42, two draws per
directed edge (source, target), each taken modulo the node count.

Run it beside the engine's figures:
    build-bench/bench/graph_algorithms_bench
    .venv/bin/python bench/graph_algorithms_peers.py [--nodes N] [--edges M] [--skip-networkx]

Graph construction is not timed. At the full size networkx needs several minutes for
betweenness and Louvain; --skip-networkx leaves it out. Betweenness is sampled from 100 sources and Louvain runs on
the undirected view, as the engine reads the edges both ways for both.
"""

import argparse
import random
import time

import numpy as np

MASK = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15


def splitmix64_draws(count, seed=42):
    """The first `count` outputs of splitmix64 started at `seed`, as uint64."""
    with np.errstate(over="ignore"):
        z = np.uint64(seed) + np.uint64(GOLDEN) * np.arange(1, count + 1, dtype=np.uint64)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        return z ^ (z >> np.uint64(31))


def random_edges(nodes, edges):
    draws = splitmix64_draws(2 * edges) % np.uint64(nodes)
    return draws[0::2].astype(np.int64), draws[1::2].astype(np.int64)


def timed(label, fn):
    start = time.perf_counter()
    result = fn()
    print(f"  {label:<28} {(time.perf_counter() - start) * 1000:>12.1f} ms", flush=True)
    return result


def run_igraph(nodes, sources, targets, sampled):
    import igraph

    g = igraph.Graph(n=nodes, edges=list(zip(sources.tolist(), targets.tolist())), directed=True)
    undirected = g.as_undirected(mode="each")
    print(f"igraph {igraph.__version__}")
    timed("pagerank (PRPACK, default)", lambda: g.pagerank(damping=0.85))
    timed("pagerank (ARPACK)", lambda: g.pagerank(damping=0.85, implementation="arpack"))
    timed(f"betweenness, {len(sampled)} sources", lambda: g.betweenness(directed=False, sources=sampled))
    communities = timed("louvain (multilevel)", undirected.community_multilevel)
    print(f"  communities {len(communities)}, modularity {communities.modularity:.4f}")


def run_networkx(nodes, sources, targets, sampled):
    import networkx as nx
    from networkx.algorithms.link_analysis import pagerank_alg

    g = nx.DiGraph()
    g.add_nodes_from(range(nodes))
    g.add_edges_from(zip(sources.tolist(), targets.tolist()))
    undirected = g.to_undirected()
    print(f"networkx {nx.__version__}")
    # nx.pagerank needs SciPy, which the bench pins leave out; this is its pure-Python form.
    timed("pagerank (power iteration)", lambda: pagerank_alg._pagerank_python(g, alpha=0.85, tol=1e-6))
    timed(
        f"betweenness, {len(sampled)} sources",
        lambda: nx.betweenness_centrality_subset(undirected, sampled, list(undirected), normalized=False),
    )
    communities = timed("louvain", lambda: nx.community.louvain_communities(undirected, seed=42))
    print(f"  communities {len(communities)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--sources", type=int, default=100)
    parser.add_argument("--skip-networkx", action="store_true")
    args = parser.parse_args()

    sources, targets = random_edges(args.nodes, args.edges)
    sampled = random.Random(42).sample(range(args.nodes), args.sources)
    print(f"random graph: {args.nodes} nodes, {args.edges} directed edges")
    run_igraph(args.nodes, sources, targets, sampled)
    if not args.skip_networkx:
        run_networkx(args.nodes, sources, targets, sampled)


if __name__ == "__main__":
    main()
