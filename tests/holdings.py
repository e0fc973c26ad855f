"""What a router holds, read back through `execute`, so that a test can see that a refused
statement left every part of it as it was."""


def holdings(router, entities=()):
    """Tables with their rows, nodes, edges, graph indexes, constraints, embeddings, and the
    named entities (an entity missing reads as None)."""
    tables = router.execute("SHOW TABLES")["data"]
    held = {
        "tables": {table: router.execute(f"SELECT {table}")["data"] for table in tables},
        "nodes": router.execute("NODE LIST")["data"],
        "edges": router.execute("FIND EDGE")["data"],
        "node indexes": router.execute("GRAPH INDEX SHOW ON NODE")["data"],
        "edge indexes": router.execute("GRAPH INDEX SHOW ON EDGE")["data"],
        "constraints": router.execute("CONSTRAINT LIST")["data"],
        "embeddings": router.execute("SHOW EMBEDDINGS")["data"],
    }
    for key in entities:
        try:
            held[f"entity {key}"] = router.execute(f"ENTITY GET '{key}'")["data"]
        except RuntimeError:
            held[f"entity {key}"] = None
    return held
