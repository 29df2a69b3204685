# The distribution of the overhead over the floor, one curve per kind of
# transaction. Called by scripts/bench.sh:
#   gnuplot -e "data='bench/results/latency.dat'; out='docs/performance-latency.png'" bench/latency.gp
set terminal pngcairo size 900,540 font ",11"
set output out
set title "Overhead over the protocol floor (cumulative)"
set xlabel "measured - floor (ms)"
set ylabel "fraction of transactions"
set logscale x
set xrange [0.02:10]
set yrange [0:1]
set grid xtics ytics mxtics
set key right bottom
set arrow from 0.5, graph 0 to 0.5, graph 1 nohead dashtype 2 linecolor rgb "#2a7f2a"
set arrow from 2, graph 0 to 2, graph 1 nohead dashtype 2 linecolor rgb "#b03030"
set label "median target" at 0.5, graph 0.45 right offset -0.5,0 textcolor rgb "#2a7f2a"
set label "p99 target" at 2, graph 0.45 right offset -0.5,0 textcolor rgb "#b03030"
plot for [i=0:*] data index i using 1:2 with steps linewidth 2 title columnheader(1)
