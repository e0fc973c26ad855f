"""Graph statements through `execute`, beside networkx (an in-memory dict walk), kuzu (embedded,
the same queries in its own language) and sqlite3 (row inserts), on one random directed graph.

    PYTHONPATH=build/python .venv/bin/python bench/graph_statements_peers.py
        [--nodes 100000] [--edges 1000000] [--neighbors 10000] [--paths 1000]
        [--kuzu-queries 1000] [--timed-edges 100000] [--pagerank-runs 3] [--skip-kuzu]
        [--creation-only]

What is timed, per call (microseconds):
- node and edge creation: one NODE CREATE / EDGE CREATE text per node and for the first
  --timed-edges edges (the rest are loaded with BATCH CREATE EDGES, untimed); networkx
  add_node / add_edge; kuzu one CREATE per call on a sample; sqlite3 one INSERT per call.
- node creation with a property: one NODE CREATE n k=i text per node (into a router of its
  own, so the graph the other figures use is unchanged) beside sqlite3 executing one literal
  INSERT text per call (the statement written out with its values, as our texts are), and
  sqlite3's prepared INSERT with bound values.
- --creation-only times the creation figures alone and skips loading the rest of the edges.
- NEIGHBORS of random nodes (outgoing), the Python result included.
- PATH between random pairs, edge direction ignored (networkx on the undirected view).
- The same NEIGHBORS and PATH on a second graph of ours with the same edges, built the way
  an application builds one: every node with one property (NODE CREATE n k=i) and every edge
  by an EDGE CREATE text of its own (the "stmt" rows; the peers answer on their one graph).
- GRAPH PAGERANK DAMPING 0.85 over the whole graph, in microseconds per run, the Python
  answer included, and the same with ITERATIONS 1 (the fixed cost of reading the graph and
  building the answer); igraph's default solver on the same directed graph, its scores
  turned into a dict by node id.

Every system loads the same edges; kuzu bulk-loads them from a CSV file. kuzu answers
--kuzu-queries of each query kind, as its queries take milliseconds.
"""

import argparse
import csv
import os

# igraph's solver runs on OpenMP, whose idle threads spin and on a busy machine take seconds
# from a millisecond solve; the comparison is of one thread each.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import random
import sqlite3
import tempfile
import time

import igraph
import networkx as nx

from _native import QueryRouter

BATCH = 5000


def per_call_us(calls, run):
    start = time.perf_counter()
    for call in calls:
        run(call)
    return (time.perf_counter() - start) / max(len(calls), 1) * 1e6


def random_graph(nodes, edges, seed=42):
    rng = random.Random(seed)
    return [(rng.randrange(1, nodes + 1), rng.randrange(1, nodes + 1)) for _ in range(edges)]


def ours(args, edges, probes, pairs):
    router = QueryRouter()
    figures = {}
    figures["node create"] = per_call_us(range(args.nodes), lambda _: router.execute("NODE CREATE n"))
    timed = edges[: args.timed_edges]
    figures["edge create"] = per_call_us(
        timed, lambda e: router.execute(f"EDGE CREATE {e[0]} -> {e[1]} link"))
    with_property = QueryRouter()
    figures["node create k=v"] = per_call_us(
        range(1, args.nodes + 1), lambda i: with_property.execute(f"NODE CREATE n k={i}"))
    if args.creation_only:
        return figures
    rest = edges[args.timed_edges:]
    for start in range(0, len(rest), BATCH):
        chunk = rest[start:start + BATCH]
        items = ", ".join(f"{{from: {a}, to: {b}, type: link}}" for a, b in chunk)
        router.execute(f"BATCH CREATE EDGES [{items}]")
    figures["neighbors"] = per_call_us(probes, lambda n: router.execute(f"NEIGHBORS {n} OUT"))
    figures["path"] = per_call_us(pairs, lambda p: router.execute(f"PATH {p[0]} TO {p[1]}"))
    runs = range(args.pagerank_runs)
    figures["pagerank"] = per_call_us(
        runs, lambda _: router.execute("GRAPH PAGERANK DAMPING 0.85"))
    figures["pagerank 1 it"] = per_call_us(
        runs, lambda _: router.execute("GRAPH PAGERANK DAMPING 0.85 ITERATIONS 1"))
    del router
    for a, b in edges:
        with_property.execute(f"EDGE CREATE {a} -> {b} link")
    figures["neighbors stmt"] = per_call_us(
        probes, lambda n: with_property.execute(f"NEIGHBORS {n} OUT"))
    figures["path stmt"] = per_call_us(pairs, lambda p: with_property.execute(f"PATH {p[0]} TO {p[1]}"))
    return figures


def igraph_figures(args, edges):
    graph = igraph.Graph(n=args.nodes + 1, edges=edges, directed=True)
    graph.delete_vertices(0)  # ids start at 1; vertex i now stands for node i + 1

    def pagerank(_):
        scores = graph.pagerank(damping=0.85)
        return {i + 1: score for i, score in enumerate(scores)}

    return {"pagerank": per_call_us(range(args.pagerank_runs), pagerank)}


def networkx(args, edges, probes, pairs):
    graph = nx.DiGraph()
    figures = {}
    figures["node create"] = per_call_us(range(1, args.nodes + 1), graph.add_node)
    figures["edge create"] = per_call_us(edges, lambda e: graph.add_edge(e[0], e[1]))
    if args.creation_only:
        return figures
    figures["neighbors"] = per_call_us(probes, lambda n: sorted(graph.successors(n)))
    undirected = graph.to_undirected(as_view=True)

    def path(pair):
        try:
            return nx.shortest_path(undirected, pair[0], pair[1])
        except nx.NetworkXNoPath:
            return []

    figures["path"] = per_call_us(pairs, path)
    figures["neighbors stmt"] = per_call_us(probes, lambda n: sorted(graph.successors(n)))
    figures["path stmt"] = per_call_us(pairs, path)
    return figures


def kuzu_figures(args, edges, probes, pairs):
    import kuzu

    figures = {}
    with tempfile.TemporaryDirectory() as folder:
        db = kuzu.Database(os.path.join(folder, "db"))
        conn = kuzu.Connection(db)
        conn.execute("CREATE NODE TABLE N(id INT64, PRIMARY KEY (id))")
        conn.execute("CREATE REL TABLE E(FROM N TO N)")
        sample = min(args.kuzu_queries, args.nodes)
        figures["node create"] = per_call_us(
            range(1, sample + 1), lambda i: conn.execute("CREATE (:N {id: $id})", {"id": i}))
        nodes_csv = os.path.join(folder, "nodes.csv")
        with open(nodes_csv, "w", newline="") as f:
            csv.writer(f).writerows([i] for i in range(sample + 1, args.nodes + 1))
        conn.execute(f"COPY N FROM '{nodes_csv}' (HEADER=false)")
        timed = edges[:sample]
        figures["edge create"] = per_call_us(timed, lambda e: conn.execute(
            "MATCH (a:N {id: $a}), (b:N {id: $b}) CREATE (a)-[:E]->(b)", {"a": e[0], "b": e[1]}))
        edges_csv = os.path.join(folder, "edges.csv")
        with open(edges_csv, "w", newline="") as f:
            csv.writer(f).writerows(edges[sample:])
        conn.execute(f"COPY E FROM '{edges_csv}' (HEADER=false)")

        neighbours = "MATCH (a:N {id: $id})-[:E]->(b:N) RETURN DISTINCT b.id ORDER BY b.id"

        def neighbors(n):
            result = conn.execute(neighbours, {"id": n})
            return [row[0] for row in result.get_all()]

        figures["neighbors"] = per_call_us(probes[: args.kuzu_queries], neighbors)
        shortest = "MATCH p = (a:N {id: $a})-[:E* SHORTEST 1..30]-(b:N {id: $b}) RETURN nodes(p)"
        figures["path"] = per_call_us(
            pairs[: args.kuzu_queries], lambda p: conn.execute(shortest, {"a": p[0], "b": p[1]}).get_all())
    return figures


def sqlite_figures(args):
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, label TEXT)")
    node = per_call_us(range(1, args.nodes + 1),
                       lambda i: lite.execute("INSERT INTO nodes VALUES (?, 'n')", (i,)))
    lite.execute("CREATE TABLE props (id INTEGER PRIMARY KEY, label TEXT, k INTEGER)")
    literal = per_call_us(range(1, args.nodes + 1),
                          lambda i: lite.execute(f"INSERT INTO props VALUES ({i}, 'n', {i})"))
    return {"node create": node, "node create k=v": literal}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--neighbors", type=int, default=10_000)
    parser.add_argument("--paths", type=int, default=1_000)
    parser.add_argument("--kuzu-queries", type=int, default=1_000)
    parser.add_argument("--timed-edges", type=int, default=100_000)
    parser.add_argument("--pagerank-runs", type=int, default=3)
    parser.add_argument("--skip-kuzu", action="store_true")
    parser.add_argument("--creation-only", action="store_true")
    args = parser.parse_args()

    edges = random_graph(args.nodes, args.edges)
    rng = random.Random(7)
    probes = [rng.randrange(1, args.nodes + 1) for _ in range(args.neighbors)]
    pairs = [(rng.randrange(1, args.nodes + 1), rng.randrange(1, args.nodes + 1))
             for _ in range(args.paths)]

    systems = {
        "quorvel": ours(args, edges, probes, pairs),
        "networkx": networkx(args, edges, probes, pairs),
        "igraph": {} if args.creation_only else igraph_figures(args, edges),
        "sqlite3": sqlite_figures(args),
    }
    if not args.skip_kuzu:
        systems["kuzu"] = kuzu_figures(args, edges, probes, pairs)
    print(f"{args.nodes} nodes, {args.edges} edges; microseconds per call")
    print(f"{'':14}" + "".join(f"{name:>12}" for name in systems))
    for what in ("node create", "node create k=v", "edge create", "neighbors", "path",
                 "neighbors stmt", "path stmt", "pagerank", "pagerank 1 it"):
        cells = "".join(
            f"{systems[name][what]:12.2f}" if what in systems[name] else f"{'-':>12}"
            for name in systems)
        print(f"{what:14}{cells}")
    ratios = {peer: {what: systems["quorvel"][what] / value for what, value in figures.items()}
              for peer, figures in systems.items() if peer != "quorvel"}
    print("quorvel / peer:")
    for peer, figures in ratios.items():
        print(f"  {peer:10}" + ", ".join(f"{what} {ratio:.2f}" for what, ratio in figures.items()))


if __name__ == "__main__":
    main()
