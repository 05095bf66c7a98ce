"""Load on a bridge until this process is ended (bench/crash_tries.sh): selects over all the rows of
demo_large read slowly, status routes and static files, each from threads of their own.
Usage: crash_load.py PORT ROWS"""
import socket
import sys
import threading
import time
import urllib.parse

port, rows = int(sys.argv[1]), int(sys.argv[2])
select = "/query_exp?query=%s&date_format=js" % urllib.parse.quote(
    "select value from demo_large in range(2020-01-01, +%ds)" % rows, safe="")
status = ["/global_status", "/cluster_status", "/topology", "/cluster_topology", "/config"]
files = ["/view/page.html", "/view/file.bin"]


def ask(target, pause):
    """One request; reads the reply to its end, pausing between reads when asked to."""
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=30)
        c.sendall(("GET %s HTTP/1.0\r\n\r\n" % target).encode())
        while c.recv(4096):
            if pause:
                time.sleep(pause)
        c.close()
    except OSError:
        time.sleep(0.05)


def loop(targets, pause):
    i = 0
    while True:
        ask(targets[i % len(targets)], pause)
        i += 1


for targets, pause, count in (([select], 0.02, 4), (status, 0, 2), (files, 0, 2)):
    for _ in range(count):
        threading.Thread(target=loop, args=(targets, pause), daemon=True).start()
while True:
    time.sleep(3600)
