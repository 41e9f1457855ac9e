"""Live view of an orvelis run in the browser: receives the event stream of `orvelis -u`
(docs/event-output.md), rebuilds the count matrices and serves a page and plain endpoints
(`/status.json`, `/matrix/<name>.csv`) over HTTP. The launcher is tools/orvelis-live.
"""
