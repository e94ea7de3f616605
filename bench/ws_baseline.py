"""Baseline for bench_wsclient_throughput: the same measures with Python's websockets client.

Usage: python3 ws_baseline.py URL ITERATIONS MESSAGES; prints "name value" lines.
"""

import asyncio
import statistics
import sys
import time

import websockets

BIG = 16 * 1024 * 1024


async def receive_big(socket, kind, iterations):
    times = []
    for _ in range(iterations):
        start = time.perf_counter()
        await socket.send("big:" + kind)
        message = await socket.recv()  # a str: the UTF-8 is decoded and checked
        times.append((time.perf_counter() - start) * 1000)
        if len(message.encode()) != BIG:
            raise RuntimeError("wrong size")
    print(f"recv_{kind}_first_ms {times[0]}")
    print(f"recv_{kind}_ms {statistics.median(times)}")


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


async def round_trips(socket, messages):
    message = "r" * 32
    times = []
    for _ in range(messages):
        start = time.perf_counter()
        await socket.send(message)
        await socket.recv()
        times.append((time.perf_counter() - start) * 1e6)
    print(f"rtt_p50_us {percentile(times, 0.5)}")
    print(f"rtt_p99_us {percentile(times, 0.99)}")


async def main(url, iterations, messages):
    async with websockets.connect(url, max_size=None, compression=None) as socket:
        await receive_big(socket, "ascii", iterations)
        await receive_big(socket, "mixed", iterations)
        await round_trips(socket, messages)


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
