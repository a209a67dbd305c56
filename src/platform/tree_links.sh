#!/bin/sh
# Makes the links that the tree-removal test removes: made by Linux ln, so that the Windows
# build under Wine meets links made by the other system. Usage: tree_links.sh FOLDER
set -e
d=$1
rm -rf "$d"
mkdir -p "$d/target/inner" "$d/tree/sub"
echo keep >"$d/target/keep.txt"
echo deep >"$d/target/inner/deep.txt"
echo plain >"$d/tree/plain.txt"
ln -s ../target "$d/tree/dirlink"
ln -s ../../target "$d/tree/sub/dirlink"
ln -s ../target/keep.txt "$d/tree/filelink"
ln -s ../nowhere "$d/tree/dangling"
ln -s target "$d/tree-link"
