# Probes URL at 10 per second while the file STOP exists; prints the longest
# run of failed probes in seconds. Usage: probe.py STOP URL
import os, sys, time, urllib.request
stop, url = sys.argv[1], sys.argv[2]
worst = run = 0.0
last = time.monotonic()
while os.path.exists(stop):
    t = time.monotonic()
    try:
        ok = urllib.request.urlopen(url, timeout=0.5).status == 200
    except Exception:
        ok = False
    now = time.monotonic()
    run = run + (now - last) if not ok else 0.0
    worst = max(worst, run)
    last = now
    time.sleep(max(0.0, 0.1 - (time.monotonic() - t)))
print(f"{worst:.2f}")
