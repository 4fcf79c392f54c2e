#!/bin/bash
echo "[ERROR] no build script installed"
exit 1
