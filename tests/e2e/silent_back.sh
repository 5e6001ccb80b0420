#!/bin/sh
# A back-end that starts and never joins: it neither connects nor ends until
# it is told to.
exec sleep 3600
