#!/bin/sh
echo "Hello from the installed Quorvane demo."
