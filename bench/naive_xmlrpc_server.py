#!/usr/bin/env python3
"""The naive reference report server of bench_road: Python's standard
xmlrpc.server over HTTP/1.1 keep-alive, storing each request in dicts and
checking nothing.

Every start_* request builds a dict of its named values, appends it to the
children of the caller's current dict and makes it current; every stop_*
request merges its named values into the current dict and closes it;
set_result stores the result in the current dict; any other request is kept
as a dict of its name and values. So the reference holds the same tree the
report server builds, in plain dicts, without a check or a report.

Prints "PORT <port> PID <pid>" once it listens on 127.0.0.1; serves until
its standard input closes or it is killed.
"""
import os
import sys
import threading
from xmlrpc.server import SimpleXMLRPCRequestHandler, SimpleXMLRPCServer


class Handler(SimpleXMLRPCRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive
    rpc_paths = ("/RPC2", "/")


class Store:
    def __init__(self):
        self.root = {"children": []}
        self.stacks = {}  # (clienthost, pid) -> list of open dicts
        self.other = []

    def _stack(self, args):
        key = (args.get("clienthost"), args.get("pid"))
        stack = self.stacks.get(key)
        if stack is None:
            stack = self.stacks[key] = [self.root]
        return stack

    def _dispatch(self, method, params):
        args = params[0] if params and isinstance(params[0], dict) else {"params": list(params)}
        if method.startswith("start_"):
            stack = self._stack(args)
            node = dict(args)
            node["kind"] = method[6:]
            node["children"] = []
            stack[-1]["children"].append(node)
            stack.append(node)
        elif method.startswith("stop_"):
            stack = self._stack(args)
            stack[-1].update(args)
            if len(stack) > 1:
                stack.pop()
        elif method == "set_result":
            self._stack(args)[-1]["result"] = args.get("result")
        else:
            self.other.append({"method": method, "args": args})
        return True


def main():
    server = SimpleXMLRPCServer(("127.0.0.1", 0), requestHandler=Handler, logRequests=False, allow_none=True)
    server.register_instance(Store())
    print("PORT %d PID %d" % (server.server_address[1], os.getpid()), flush=True)
    # Ends when the driver closes standard input.
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
