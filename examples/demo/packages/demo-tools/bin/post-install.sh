#!/bin/sh
# Run by the installer's Execute directive after unpacking.
echo "demo tools configured" > "$1/configured.txt"
