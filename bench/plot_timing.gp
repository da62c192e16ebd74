# Draws the timing distributions of a full benchmark run (scripts/bench.sh):
#
#   gnuplot -c bench/plot_timing.gp NATIVE_PERIODS WINE_PERIODS LATENCIES OUT_DIR
#
# NATIVE_PERIODS, WINE_PERIODS: lumenport_slider_period --samples files (one
# interval in µs a line). LATENCIES: lumenport_usb_bench --case latency --samples
# (change to callback, change to block, block to callback, read's return to
# callback in µs, one change a line). Writes OUT_DIR/slider-period.png and OUT_DIR/change-latency.png.

native = ARG1
wine = ARG2
latency = ARG3
out = ARG4

set terminal pngcairo size 960,540 font "sans,11" noenhanced
set encoding utf8
set grid xtics ytics mxtics lc rgb "#dddddd"
set key top right box opaque

# Every figure for the titles first: stats keeps to the current ranges.
stats native using 1 name "N" nooutput
stats wine using 1 name "W" nooutput
stats native using ($1 > 2000 ? 1 : 0) name "NL" nooutput
stats wine using ($1 > 2000 ? 1 : 0) name "WL" nooutput
stats latency using 1 name "L" nooutput
stats latency using 2 name "B" nooutput
stats latency using 3 name "C" nooutput
stats latency using 4 name "R" nooutput

# ---- slider period: share of intervals in each 10 µs bin, natively and under Wine.
width = 10.0
set output out . "/slider-period.png"
set title sprintf("Slider callback period (nominal 1000 µs): share of intervals in each %g µs bin\nnative: %d intervals, median %.0f µs, %d over 2 ms      Wine: %d intervals, median %.0f µs, %d over 2 ms", \
  width, N_records, N_median, NL_sum, W_records, W_median, WL_sum)
set xlabel "interval between two callbacks (µs)"
set ylabel "share of intervals (%, logarithmic)"
set xrange [900:2000]
set xtics 100
set mxtics 2
set logscale y
set yrange [0.01:100]
set format y "%g"
set style fill transparent solid 0.45 border
plot native using 1:(100.0 / N_records) bins binrange [900:2000] binwidth=width with boxes lc rgb "#1f77b4" title "native", \
     wine using 1:(100.0 / W_records) bins binrange [900:2000] binwidth=width with boxes lc rgb "#d62728" title "Wine"

# ---- change-to-callback latency and its two halves, as cumulative shares: change
# to block is the emulator, libusb and the input thread; block to callback the
# slider thread, and the emulator's last round trip before the read returns;
# report landed to callback (from the read's return) the library's own share. A
# change seen in the pass that was under way counts as 1 µs.
set output out . "/change-latency.png"
set title sprintf("Slider change on the device to the host callback, %d changes\nmedians: change to callback %.0f µs, change to block %.0f µs, block to callback %.0f µs, report landed to callback %.0f µs", \
  L_records, L_median, B_median, C_median, R_median)
set xlabel "latency (µs, logarithmic)"
set ylabel "share of changes seen within that time (%)"
unset logscale y
set logscale x
set xrange [5:50000]
set xtics auto
set mxtics 10
set format x "%g"
set yrange [0:100]
set ytics 10
set key top left at graph 0.02, graph 0.9 Left reverse box opaque
set arrow 1 from graph 0, first 50 to graph 1, first 50 nohead lc rgb "#999999" dt 2
set arrow 2 from graph 0, first 99 to graph 1, first 99 nohead lc rgb "#999999" dt 2
set label 1 "p50" at graph 0.01, first 52 tc rgb "#777777"
set label 2 "p99" at graph 0.01, first 96 tc rgb "#777777"
plot latency using ($1 > 0 ? $1 : 1):(100.0 / L_records) smooth cumulative with lines lw 2 lc rgb "#000000" title "change to callback", \
     latency using ($2 > 0 ? $2 : 1):(100.0 / L_records) smooth cumulative with lines lw 2 lc rgb "#2ca02c" title "change to block", \
     latency using ($3 > 0 ? $3 : 1):(100.0 / L_records) smooth cumulative with lines lw 2 lc rgb "#ff7f0e" title "block to callback", \
     latency using ($4 > 0 ? $4 : 1):(100.0 / L_records) smooth cumulative with lines lw 2 lc rgb "#9467bd" title "report landed to callback"
