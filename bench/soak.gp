# The soak's samples (bench/soak.dat columns: calls pss_mib fds_main threads_main pixmaps log_kib
# pss_main_mib pss_renderers_mib pss_other_mib pss_own_mib).
set terminal pngcairo size 900,520 font ",10"
set output out
set multiplot layout 2,1 title "Dovrel: sıkıştırılmış iş günü"
set key left top
set grid
set xlabel "arama"
set ylabel "PSS (MiB)"
plot data using 1:2 with linespoints title "süreç ağacının PSS'i", \
     data using 1:7 with linespoints title "ana süreç", \
     data using 1:8 with linespoints title "sayfa süreçleri", \
     data using 1:9 with linespoints title "diğerleri (GPU, zygote)", \
     data using 1:10 with linespoints title "ağacın kendi belleği (anonim + paylaşılan)"
set ylabel "sayı"
plot data using 1:3 with linespoints title "dosya tanıtıcıları (ana süreç)", \
     data using 1:4 with linespoints title "iş parçacıkları (ana süreç)", \
     data using 1:5 with linespoints title "X pixmap", \
     data using 1:($6/10) with linespoints title "günlük (10 KiB)"
unset multiplot
